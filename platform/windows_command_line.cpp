#include "platform/windows_command_line.h"

namespace {

bool needsQuotes(const std::string& text)
{
    return text.empty() || text.find_first_of(" \t\n\v\"") != std::string::npos;
}

void appendArgument(std::string& line, const std::string& argument)
{
    if (!needsQuotes(argument)) {
        line += argument;
        return;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows them.
        line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    // The closing quote must stay a quote.
    line.append(backslashes * 2, '\\');
    line += '"';
}

} // namespace

std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& arguments)
{
    // The program name is read up to the next quote, without escapes.
    std::string line;
    if (program.empty() || program.find_first_of(" \t") != std::string::npos)
        line = '"' + program + '"';
    else
        line = program;
    for (const std::string& argument : arguments) {
        line += ' ';
        appendArgument(line, argument);
    }
    return line;
}
