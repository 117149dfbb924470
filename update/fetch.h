// The one way the loader fetches a body: the request, the answer's status
// and Content-Range, resumes after a dropped link, the client's retry
// policy with its stall floor and deadline, and a cap on the body's length.
// A whole file and a patch are both fetched through it, so every limit
// holds for both; what becomes of the bytes is the sink's.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/status_panel.h"
#include "update/http_client.h"

// The figures of the attempt under way, for the status line.
struct AttemptProgress {
    std::int64_t received = 0; // this attempt's bytes so far, those just taken included
    double elapsedSeconds = 0;
};

// What the sink makes of what it was handed.
struct SinkSays {
    enum class Step { More, Enough, Stop };
    Step step = Step::More;
    std::string why; // for Stop: in a few words, for the log

    static SinkSays more() { return {}; }
    static SinkSays enough() { return {Step::Enough, {}}; }
    static SinkSays stop(std::string why) { return {Step::Stop, std::move(why)}; }
};

// Where a fetch puts the body's bytes.
class FetchSink {
public:
    virtual ~FetchSink() = default;
    // Bytes of the body already held: an attempt asks for the rest from
    // here, with If-Range and this validator.
    virtual std::int64_t held() const = 0;
    virtual std::string validator() const = 0;
    // An attempt asks for the rest from byte `from` (above 0).
    virtual void resumes(std::int64_t /*from*/) {}
    // Whether trouble with the link or the server is tried again under the
    // client's retry policy rather than ending the fetch at once.
    virtual bool mayRetry() const { return true; }
    // The answer's headers, before its length is looked at: whether it is
    // the copy wanted at all.
    virtual SinkSays check(const HttpResponse& /*response*/) { return SinkSays::more(); }
    // The answer has come, is not too long, and its bytes follow (200 from the first byte,
    // or 206 with the rest of what is held).
    virtual SinkSays begin(const HttpResponse& response) = 0;
    // The server answered the request for the rest with something else:
    // what is held goes, and the next bytes are the first. False when the
    // sink cannot start over.
    virtual bool startOver(bool sentWhole) = 0;
    // The body's next bytes, in order; possibly none (a read that only
    // brought the end, or nothing yet).
    virtual SinkSays take(std::span<const unsigned char> bytes, const AttemptProgress& progress) = 0;
    // The attempt's body is over, whatever ended it.
    virtual void attemptEnded() {}
};

struct FetchOutcome {
    enum class End {
        Complete, // the body ended, or the sink had enough (or a 416: nothing past what is held)
        TooLong,  // the body announced or brought more than `most` bytes
        Stopped,  // the sink stopped it, or it could not go on from what is held
        Failed,   // the link or the server failed, and the retry policy gave up
    };
    End end = End::Failed;
    std::string why;        // for the log: the client's error, "status code ...", the sink's reason
    long status = 0;        // for Failed on an error status: the code
    std::string statusText; // and the code with its reason phrase
};

// Fetches url into sink. size: the whole body's length when known (a
// resume's Content-Range must end at its last byte), -1 when not: then a
// 200's Content-Length tells it. most: the most bytes the body may have.
// buffer: read into, at least HttpResponse::kMinReadBuffer bytes.
FetchOutcome fetch(StatusPanel& panel, HttpClient& client, const std::string& url, FetchSink& sink,
                   std::int64_t size, std::int64_t most, std::vector<unsigned char>& buffer);

inline constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();
