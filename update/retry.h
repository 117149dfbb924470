// How long the loader keeps trying when the link fails: exponential waits
// with jitter between attempts, a server's Retry-After honoured, and a
// bound on the waiting, on the attempts that make no progress and on the
// time since the first failure, after which the failure is shown as it
// stands.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "app/status_panel.h"

struct RetryPolicy {
    // All waiting allowed for one request, resumes included; zero: a
    // failure is final at once.
    std::chrono::milliseconds waitBudget{0};
    std::chrono::milliseconds firstWait{1000};
    // Failed attempts in a row that brought no byte.
    int attemptsWithoutProgress = 6;
    // From a request's first failure to the failure shown, stalls and
    // waits together, whatever the attempts brought; zero: no such bound.
    std::chrono::milliseconds deadline{0};
    // How long a body below the client's floor runs before it counts as
    // stalled: no attempt starts so late that its stall would end past
    // the deadline.
    std::chrono::seconds stallLimit{30};
};

// The player's policy: 60 s of waiting, or the seconds given in
// MIREVAULT_RETRY_WAIT_SECONDS (0 to 600); the failure shown within 120 s
// of the first one, or the seconds given in MIREVAULT_RETRY_DEADLINE_SECONDS
// (4 to 3600), a quarter of which (30 s at most) makes a stall.
RetryPolicy playerRetryPolicy();

// Answers that say "not now" rather than "no": 408, 429, 500, 502, 503, 504.
bool isTransientStatus(long status);

// Retry-After as delay seconds or an HTTP date, relative to now, at most a
// day (longer is no different to the loader: it gives up); nullopt when
// absent or unreadable.
std::optional<std::chrono::milliseconds> parseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now);

inline constexpr std::chrono::milliseconds kLongestRetryAfter = std::chrono::hours(24);

// The waits of one request's attempts.
class Backoff {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // clock: the time the deadline is measured in (a test's own).
    explicit Backoff(const RetryPolicy& policy, Clock clock = std::chrono::steady_clock::now);

    // The wait before the next attempt, or nullopt when the failure is to
    // be shown. progressed: the failed attempt brought bytes, so the count
    // of fruitless attempts and the wait start over; the deadline does
    // not, or a server that sends the same first bytes each time would be
    // tried forever. advanced: it brought the file further than ever
    // before, at a live link's pace; then the deadline starts over from
    // this failure, so a slow link that drops now and then still finishes.
    std::optional<std::chrono::milliseconds> nextWait(bool progressed,
                                                      std::optional<std::chrono::milliseconds> retryAfter,
                                                      bool advanced = false);

private:
    RetryPolicy policy_;
    Clock clock_;
    std::optional<std::chrono::steady_clock::time_point> firstFailure_;
    std::chrono::milliseconds waited_{0};
    int fruitless_ = 0;
    std::minstd_rand random_;
};

// Logs why and how long, shows that the loader reconnects, and waits.
void waitToRetry(StatusPanel& panel, const std::string& url, const std::string& why, std::chrono::milliseconds wait);
