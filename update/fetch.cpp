/*
 * Fetches a body into a sink by repeating single attempts until one settles the outcome or no
 * further retry is granted. An attempt asks for what the sink lacks, checks the answer's status,
 * range and length, then passes each read to the sink. It returns either an outcome, which ends
 * the fetch, or trouble, which the loop weighs for a retry. The sink's held count carries over
 * between attempts: it sets the next request's start, the room left under the cap and the measure
 * of progress.
 */
#include "update/fetch.h"

#include <algorithm>
#include <chrono>

#include "update/content_range.h"
#include "update/retry.h"

namespace {

using Clock = std::chrono::steady_clock;

// How an attempt ended short of the body's end.
struct Trouble {
    bool transient = false;
    std::string why;
    long status = 0;
    std::string statusText;
    bool progressed = false; // the attempt brought bytes
    std::optional<std::chrono::milliseconds> retryAfter;
};

// An attempt either ends the fetch or meets trouble that may heal.
struct Attempt {
    // Empty means the attempt met trouble; only then is trouble read.
    std::optional<FetchOutcome> outcome;
    Trouble trouble;
};

Attempt ends(FetchOutcome::End end, std::string why = {})
{
    Attempt result;
    result.outcome = FetchOutcome{end, std::move(why), 0, {}};
    return result;
}

Attempt meets(bool transient, std::string why, bool progressed = false)
{
    Attempt result;
    result.trouble.transient = transient;
    result.trouble.why = std::move(why);
    result.trouble.progressed = progressed;
    return result;
}

Attempt attempt(HttpClient& client, const std::string& url, FetchSink& sink, std::int64_t& size, std::int64_t most,
                std::vector<unsigned char>& buffer)
{
    const std::int64_t from = sink.held();
    RangeRequest range;
    if (from > 0) {
        range = {from, sink.validator()};
        sink.resumes(from);
    }
    TransferError error;
    std::optional<HttpResponse> response = client.get(url, error, range);
    if (!response)
        return meets(error.transient, error.text);
    const long status = response->status();
    if (status == 416 && from > 0)
        return ends(FetchOutcome::End::Complete); // nothing past what is held: it may be whole
    if (status != 200 && status != 206) {
        // What the sink holds is left alone here, so a retry after a transient status asks for the
        // same rest again.
        Attempt result = meets(isTransientStatus(status), "status code " + response->statusText());
        result.trouble.status = status;
        result.trouble.statusText = response->statusText();
        result.trouble.retryAfter = parseRetryAfter(response->header("Retry-After"), std::chrono::system_clock::now());
        return result;
    }
    // With nothing held no range was asked for, so a 206 is unexpected whatever its Content-Range
    // says.
    if (status == 206 && (from == 0 || !continuesPart(response->header("Content-Range"), from, size))) {
        // Not the rest of what is held: whatever it is, start from the first byte.
        if (!sink.startOver(false))
            return ends(FetchOutcome::End::Stopped, "no rest of it: unexpected partial answer");
        return meets(true, "unexpected partial answer");
    }
    if (status == 200 && from > 0 && !sink.startOver(true))
        return ends(FetchOutcome::End::Stopped, "no rest of it: status code " + response->statusText());
    // size refers to fetch's own variable, so a length learnt here serves to check the
    // Content-Range of later resumes.
    if (status == 200 && size < 0)
        size = response->contentLength();
    if (SinkSays says = sink.check(*response); says.step == SinkSays::Step::Stop)
        return ends(FetchOutcome::End::Stopped, says.why);
    // Nothing past `most` is taken: an endless body is refused at its
    // announced length, or at the first bytes beyond.
    if (response->contentLength() > most - sink.held())
        return ends(FetchOutcome::End::TooLong);
    if (SinkSays says = sink.begin(*response); says.step == SinkSays::Step::Stop)
        return ends(FetchOutcome::End::Stopped, says.why);

    const auto start = Clock::now();
    std::int64_t received = 0;
    const auto receive = [&]() -> Attempt {
        for (;;) {
            HttpResponse::Read chunk = response->read(buffer.data(), buffer.size());
            const auto n = static_cast<std::int64_t>(chunk.count);
            // Checked before the sink sees the chunk: with most at 100 and 90 held, a read of 11
            // bytes ends the fetch and none of them is taken.
            if (n > most - sink.held())
                return ends(FetchOutcome::End::TooLong);
            received += n;
            const std::chrono::duration<double> elapsed = Clock::now() - start;
            // Bytes that arrive together with an error are handed over before the error is looked
            // at, so a resume can start after them.
            SinkSays says = sink.take({buffer.data(), chunk.count}, {received, elapsed.count()});
            if (says.step == SinkSays::Step::Stop)
                return ends(FetchOutcome::End::Stopped, says.why);
            if (says.step == SinkSays::Step::Enough)
                return ends(FetchOutcome::End::Complete);
            if (!chunk.error.empty())
                return meets(chunk.transient, chunk.error, received > 0);
            if (chunk.end)
                return ends(FetchOutcome::End::Complete);
        }
    };
    // The lambda gathers the loop's exits, so attemptEnded runs once whichever is taken.
    Attempt result = receive();
    sink.attemptEnded();
    return result;
}

} // namespace

FetchOutcome fetch(StatusPanel& panel, HttpClient& client, const std::string& url, FetchSink& sink,
                   std::int64_t size, std::int64_t most, std::vector<unsigned char>& buffer)
{
    Backoff backoff(client.retryPolicy());
    // Starts at what was already held, so only bytes beyond that count as an advance.
    std::int64_t furthest = sink.held();
    for (;;) {
        const auto started = Clock::now();
        Attempt result = attempt(client, url, sink, size, most, buffer);
        if (result.outcome)
            return *result.outcome;
        Trouble& trouble = result.trouble;
        if (trouble.transient && sink.mayRetry()) {
            // New bytes at a live link's pace earn a new deadline; the same
            // bytes fetched again, or a trickle, do not.
            const std::chrono::duration<double> took = Clock::now() - started;
            // The bytes this attempt had to bring at the floor's pace, waiting for the answer
            // included: if the floor were 100 bytes a second, 5 seconds would need 500 bytes past
            // furthest.
            const auto pace = static_cast<std::int64_t>(static_cast<double>(HttpClient::kStallFloor) * took.count());
            const std::int64_t held = sink.held();
            const bool advanced = held > furthest && held - furthest >= pace;
            // Never lowered: after a start over, held must pass the old mark before it counts
            // again.
            furthest = std::max(furthest, held);
            if (std::optional<std::chrono::milliseconds> wait =
                    backoff.nextWait(trouble.progressed, trouble.retryAfter, advanced)) {
                waitToRetry(panel, url, trouble.why, *wait);
                continue;
            }
        }
        return {FetchOutcome::End::Failed, std::move(trouble.why), trouble.status, std::move(trouble.statusText)};
    }
}
