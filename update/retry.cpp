#include "update/retry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "app/log.h"
#include "platform/platform.h"

namespace {

constexpr int kDefaultWaitSeconds = 60;
constexpr int kMostWaitSeconds = 600;
// Two minutes from the first failure to the dialog: long enough for a link
// that comes back, short enough that a player is not left watching a bar
// that does not move.
constexpr int kDefaultDeadlineSeconds = 120;
constexpr int kLeastDeadlineSeconds = 4;
constexpr int kMostDeadlineSeconds = 3600;
constexpr std::chrono::seconds kLongestStall{30};
constexpr const char* kReconnecting = "Переподключение к серверу...";

// Decimal digits only, as many as given, the value held at `most` (at
// most a 16-digit number) so that no number a server sends can wrap.
std::optional<std::int64_t> digitsUpTo(std::string_view text, std::int64_t most)
{
    if (text.empty())
        return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = std::min(most, value * 10 + (c - '0'));
    }
    return value;
}

std::optional<int> settingSeconds(const char* name, int least, int most)
{
    std::optional<std::string> setting = platform::environmentVariable(name);
    if (!setting)
        return std::nullopt;
    std::optional<std::int64_t> seconds = digitsUpTo(*setting, most + 1);
    if (!seconds || *seconds < least || *seconds > most)
        return std::nullopt;
    return static_cast<int>(*seconds);
}

// "Sun, 06 Nov 1994 08:49:37 GMT", the one date form servers send today.
// In whole seconds: year 9999 is past what a clock in nanoseconds holds.
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text)
{
    using namespace std::chrono;
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
        return std::nullopt;
    auto field = [text](std::size_t at, std::size_t length) { return digitsUpTo(text.substr(at, length), 9999); };
    const auto d = field(5, 2), y = field(12, 4), h = field(17, 2), mi = field(20, 2), s = field(23, 2);
    unsigned m = 0;
    for (unsigned i = 0; i < 12; ++i)
        if (text.substr(8, 3) == kMonths[i])
            m = i + 1;
    // Second 60 is a leap second.
    if (!d || !y || !h || !mi || !s || m == 0 || *h > 23 || *mi > 59 || *s > 60)
        return std::nullopt;
    const year_month_day date{year{static_cast<int>(*y)}, month{m}, day{static_cast<unsigned>(*d)}};
    if (!date.ok())
        return std::nullopt;
    return sys_days{date} + hours{*h} + minutes{*mi} + seconds{*s};
}

} // namespace

RetryPolicy playerRetryPolicy()
{
    RetryPolicy policy;
    policy.waitBudget = std::chrono::seconds(kDefaultWaitSeconds);
    if (std::optional<int> seconds = settingSeconds("MIREVAULT_RETRY_WAIT_SECONDS", 0, kMostWaitSeconds))
        policy.waitBudget = std::chrono::seconds(*seconds);
    policy.deadline = std::chrono::seconds(kDefaultDeadlineSeconds);
    if (std::optional<int> seconds =
            settingSeconds("MIREVAULT_RETRY_DEADLINE_SECONDS", kLeastDeadlineSeconds, kMostDeadlineSeconds))
        policy.deadline = std::chrono::seconds(*seconds);
    // A quarter of the deadline leaves room for a few attempts that stall.
    policy.stallLimit = std::min(kLongestStall, std::chrono::duration_cast<std::chrono::seconds>(policy.deadline / 4));
    return policy;
}

bool isTransientStatus(long status)
{
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

std::optional<std::chrono::milliseconds> parseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now)
{
    using namespace std::chrono;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    if (value.empty())
        return std::nullopt;
    const seconds longest = duration_cast<seconds>(kLongestRetryAfter);
    if (std::optional<std::int64_t> delay = digitsUpTo(value, longest.count()))
        return milliseconds(seconds(*delay));
    std::optional<sys_seconds> when = parseHttpDate(value);
    if (!when)
        return std::nullopt;
    // Compared in whole seconds first, so a date centuries off never
    // reaches the finer units of the clock.
    const sys_seconds nowSeconds = floor<seconds>(now);
    if (*when < nowSeconds)
        return milliseconds(0);
    if (*when - nowSeconds >= longest)
        return kLongestRetryAfter;
    milliseconds delay = duration_cast<milliseconds>(*when - nowSeconds) - duration_cast<milliseconds>(now - nowSeconds);
    return std::max(milliseconds(0), delay);
}

Backoff::Backoff(const RetryPolicy& policy, Clock clock)
    : policy_(policy), clock_(std::move(clock)), random_(std::random_device{}())
{
}

std::optional<std::chrono::milliseconds> Backoff::nextWait(bool progressed,
                                                           std::optional<std::chrono::milliseconds> retryAfter,
                                                           bool advanced)
{
    const std::chrono::steady_clock::time_point now = clock_();
    if (!firstFailure_ || advanced)
        firstFailure_ = now;
    if (progressed)
        fruitless_ = 0;
    ++fruitless_;
    if (fruitless_ >= policy_.attemptsWithoutProgress)
        return std::nullopt;
    // Doubling, with the lower half drawn at random, so that players cut off
    // together do not all come back in the same second.
    auto full = policy_.firstWait * (1LL << std::min(fruitless_ - 1, 16));
    std::uniform_int_distribution<long long> draw(full.count() / 2, full.count());
    std::chrono::milliseconds wait(draw(random_));
    if (retryAfter && *retryAfter > wait)
        wait = *retryAfter;
    std::chrono::milliseconds left = policy_.waitBudget - waited_;
    if (policy_.deadline > std::chrono::milliseconds(0)) {
        // The last attempt starts early enough for its stall to be seen by
        // the deadline.
        const auto lastStart = *firstFailure_ + policy_.deadline - policy_.stallLimit;
        left = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(lastStart - now));
    }
    // A server that asks for more than is left is not waited for at all.
    if (left <= std::chrono::milliseconds(0) || (retryAfter && *retryAfter > left))
        return std::nullopt;
    wait = std::min(wait, left);
    waited_ += wait;
    return wait;
}

void waitToRetry(StatusPanel& panel, const std::string& url, const std::string& why, std::chrono::milliseconds wait)
{
    logf("  -> Connection trouble with '{}': {}; trying again in {:.1f} s.", url, why,
         static_cast<double>(wait.count()) / 1000.0);
    panel.setText(PanelLabel::Status, kReconnecting);
    std::this_thread::sleep_for(wait);
}
