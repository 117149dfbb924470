#include "files/raw_inflate.h"

#include <new>

RawInflate::RawInflate() : state_(new (std::nothrow) inflate_state)
{
    if (state_) {
        isal_inflate_init(state_.get());
        state_->crc_flag = ISAL_DEFLATE; // raw: no header, no checksum; the zip's CRC-32 is checked apart
    }
}
