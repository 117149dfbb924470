#include "files/raw_inflate.h"

RawInflate::RawInflate()
{
    ready_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
}

RawInflate::~RawInflate()
{
    if (ready_)
        inflateEnd(&stream_);
}
