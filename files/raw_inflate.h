// One raw deflate stream, as zip entries hold them, fed a piece at a time.
// ISA-L's inflater: several times zlib's speed on the large entries that
// bound an extraction's time.
#pragma once

#include <isa-l/igzip_lib.h>

#include <cstdint>
#include <memory>
#include <span>

class RawInflate {
public:
    enum class Step { More, Ended, Broken };

    RawInflate();
    RawInflate(const RawInflate&) = delete;
    RawInflate& operator=(const RawInflate&) = delete;
    bool ready() const { return state_ != nullptr; }

    // Inflates the input through buffer, handing each filled piece to
    // sink(std::span<const unsigned char>), which answers whether to go on.
    // Ended once the stream has ended, More while it needs more input,
    // Broken on data that is not deflate or when the sink said stop.
    template <class Sink>
    Step feed(std::span<const unsigned char> input, std::span<unsigned char> buffer, Sink&& sink)
    {
        inflate_state& s = *state_;
        s.next_in = const_cast<unsigned char*>(input.data()); // ISA-L does not write through it
        s.avail_in = static_cast<std::uint32_t>(input.size());
        for (;;) {
            s.next_out = buffer.data();
            s.avail_out = static_cast<std::uint32_t>(buffer.size());
            if (isal_inflate(&s) < 0)
                return Step::Broken;
            const std::size_t produced = buffer.size() - s.avail_out;
            if (!sink(std::span<const unsigned char>(buffer.data(), produced)))
                return Step::Broken;
            if (s.block_state == ISAL_BLOCK_FINISH)
                return Step::Ended;
            // A buffer not filled: everything given was taken in.
            if (s.avail_out > 0)
                return Step::More;
        }
    }

    // What of the last input the stream did not take (past its end): ISA-L
    // may hold up to eight bytes of it in its bit buffer.
    std::size_t unused() const
    {
        const std::int32_t buffered = state_->read_in_length > 0 ? state_->read_in_length / 8 : 0;
        return state_->avail_in + static_cast<std::size_t>(buffered);
    }

private:
    std::unique_ptr<inflate_state> state_;
};
