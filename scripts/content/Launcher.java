import java.awt.BorderLayout;
import java.awt.Color;
import java.awt.Font;
import java.awt.GraphicsEnvironment;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import javax.swing.JFrame;
import javax.swing.JLabel;
import javax.swing.SwingConstants;
import javax.swing.Timer;

/** The stand-in game launcher: says it has started, and records how. */
public final class Launcher {
    public static void main(String[] args) throws Exception {
        String record = System.getenv("MIREVAULT_LAUNCH_RECORD");
        if (record != null && !record.isEmpty()) {
            StringBuilder lines = new StringBuilder();
            lines.append("launcher.debug=").append(System.getProperty("launcher.debug")).append('\n');
            lines.append("launcher.stacktrace=").append(System.getProperty("launcher.stacktrace")).append('\n');
            for (String arg : args) {
                lines.append(arg).append('\n');
            }
            Files.write(Paths.get(record + ".part"), lines.toString().getBytes(StandardCharsets.UTF_8));
            Files.move(Paths.get(record + ".part"), Paths.get(record));
        }
        System.out.println("The game launcher has started.");
        if (GraphicsEnvironment.isHeadless() || System.getenv("MIREVAULT_LAUNCHER_NO_WINDOW") != null) {
            return;
        }
        JFrame frame = new JFrame("Mirevault Launcher");
        JLabel label = new JLabel("The game launcher has started.", SwingConstants.CENTER);
        label.setFont(label.getFont().deriveFont(Font.BOLD, 18f));
        label.setForeground(new Color(0x4D, 0x53, 0xFF));
        frame.getContentPane().setBackground(new Color(0x13, 0x12, 0x24));
        frame.getContentPane().add(label, BorderLayout.CENTER);
        frame.setSize(420, 160);
        frame.setLocationRelativeTo(null);
        frame.setDefaultCloseOperation(JFrame.EXIT_ON_CLOSE);
        frame.setVisible(true);
        String seconds = System.getenv("MIREVAULT_LAUNCHER_SECONDS");
        if (seconds != null) {
            new Timer(Integer.parseInt(seconds) * 1000, event -> System.exit(0)).start();
        }
    }
}
