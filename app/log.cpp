#include "app/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace {

constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S %v";

// Writes each formatted line to the log file, then to standard output; a
// line the file refused goes to standard error instead. Without a file,
// lines go to standard error.
class LoaderSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    void setFile(std::optional<platform::File> file)
    {
        std::lock_guard lock(mutex_);
        file_ = std::move(file);
    }

    bool closeFile()
    {
        std::lock_guard lock(mutex_);
        if (!file_)
            return true;
        std::error_code err;
        bool closed = file_->close(err);
        file_.reset();
        return closed;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        std::error_code err;
        if (!file_) {
            writeStream(stderr, line);
            return;
        }
        // A line the file refused (a full disk) still has to reach someone:
        // a fatal one would otherwise leave no trace at all.
        if (!file_->write(line.data(), line.size(), err)) {
            writeStream(stderr, line);
            return;
        }
        // Standard output is only a copy of the file: a pipe nobody reads
        // must not stop the run while this lock is held.
        platform::writeStandardOutput(line.data(), line.size());
    }

    void flush_() override {}

private:
    // Flushed at once: a fatal line is followed by the end of the process.
    // Without a console there is nowhere to write; the file has the line.
    static void writeStream(std::FILE* stream, const spdlog::memory_buf_t& line)
    {
        std::fwrite(line.data(), 1, line.size(), stream);
        std::fflush(stream);
    }

    std::optional<platform::File> file_;
};

LoaderSink& sink()
{
    static auto instance = [] {
        auto created = std::make_shared<LoaderSink>();
        created->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            kPattern, spdlog::pattern_time_type::local, "\n"));
        auto logger = std::make_shared<spdlog::logger>("loader", created);
        logger->set_level(spdlog::level::info);
        spdlog::set_default_logger(logger);
        return created;
    }();
    return *instance;
}

bool isControl(char c)
{
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

// Every message is one line whatever it carries (a name from an archive or
// the server): control characters are written as escapes, so none can end
// the line early or draw a forged one.
std::string escapeControls(std::string_view message)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(message.size() + 8);
    for (char c : message) {
        if (!isControl(c)) {
            escaped += c;
            continue;
        }
        switch (c) {
        case '\n': escaped += "\\n"; break;
        case '\r': escaped += "\\r"; break;
        case '\t': escaped += "\\t"; break;
        default:
            escaped += "\\x";
            escaped += kHex[static_cast<unsigned char>(c) >> 4];
            escaped += kHex[static_cast<unsigned char>(c) & 0x0f];
        }
    }
    return escaped;
}

} // namespace

void logLine(std::string_view message)
{
    sink();
    if (std::find_if(message.begin(), message.end(), isControl) == message.end()) {
        spdlog::default_logger_raw()->log(spdlog::level::info, message);
        return;
    }
    spdlog::default_logger_raw()->log(spdlog::level::info, escapeControls(message));
}

void fatal(std::string_view message)
{
    logLine(message);
    platform::exitProcess(1);
}

void redirectLog(platform::File file)
{
    sink().setFile(std::move(file));
}

bool closeLog()
{
    return sink().closeFile();
}
