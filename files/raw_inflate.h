// zlib's state for one raw deflate stream, as zip entries hold them, fed a
// piece at a time.
#pragma once

#include <zlib.h>

#include <span>

class RawInflate {
public:
    enum class Step { More, Ended, Broken };

    RawInflate();
    ~RawInflate();
    RawInflate(const RawInflate&) = delete;
    RawInflate& operator=(const RawInflate&) = delete;
    bool ready() const { return ready_; }

    // Inflates the input through buffer, handing each filled piece to
    // sink(std::span<const unsigned char>), which answers whether to go on.
    // Ended once the stream has ended, More while it needs more input,
    // Broken on data that is not deflate or when the sink said stop.
    template <class Sink>
    Step feed(std::span<const unsigned char> input, std::span<unsigned char> buffer, Sink&& sink)
    {
        stream_.next_in = const_cast<unsigned char*>(input.data()); // zlib does not write through it
        stream_.avail_in = static_cast<uInt>(input.size());
        do {
            stream_.next_out = buffer.data();
            stream_.avail_out = static_cast<uInt>(buffer.size());
            int rc = inflate(&stream_, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                return Step::Broken;
            if (!sink(std::span<const unsigned char>(buffer.data(), buffer.size() - stream_.avail_out)))
                return Step::Broken;
            if (rc == Z_STREAM_END)
                return Step::Ended;
            if (rc == Z_BUF_ERROR) // nothing more without more input
                return Step::More;
        } while (stream_.avail_in > 0 || stream_.avail_out == 0);
        return Step::More;
    }

    // What of the last input the stream did not take (past its end).
    std::size_t unused() const { return stream_.avail_in; }

private:
    z_stream stream_{};
    bool ready_ = false;
};
