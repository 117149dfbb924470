#include "update/retry.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <thread>

#include "app/log.h"
#include "platform/platform.h"

namespace {

constexpr int kDefaultWaitSeconds = 60;
constexpr int kMostWaitSeconds = 600;
constexpr const char* kReconnecting = "Переподключение к серверу...";

std::optional<long> wholeNumber(std::string_view text)
{
    long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// "Sun, 06 Nov 1994 08:49:37 GMT", the one date form servers send today.
std::optional<std::time_t> parseHttpDate(std::string_view text)
{
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (text.size() != 29 || text.substr(25) != " GMT")
        return std::nullopt;
    std::tm when{};
    auto day = wholeNumber(text.substr(5, 2));
    auto year = wholeNumber(text.substr(12, 4));
    auto hour = wholeNumber(text.substr(17, 2));
    auto minute = wholeNumber(text.substr(20, 2));
    auto second = wholeNumber(text.substr(23, 2));
    if (!day || !year || !hour || !minute || !second)
        return std::nullopt;
    int month = -1;
    for (int i = 0; i < 12; ++i)
        if (text.substr(8, 3) == kMonths[i])
            month = i;
    if (month < 0)
        return std::nullopt;
    when.tm_mday = static_cast<int>(*day);
    when.tm_mon = month;
    when.tm_year = static_cast<int>(*year) - 1900;
    when.tm_hour = static_cast<int>(*hour);
    when.tm_min = static_cast<int>(*minute);
    when.tm_sec = static_cast<int>(*second);
    // Days from the civil date, so no time zone of this machine enters.
    int y = when.tm_year + 1900 - (when.tm_mon < 2 ? 1 : 0);
    int era = (y >= 0 ? y : y - 399) / 400;
    int yearOfEra = y - era * 400;
    int monthIndex = (when.tm_mon + 10) % 12; // March first
    int dayOfYear = (153 * monthIndex + 2) / 5 + when.tm_mday - 1;
    int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    long long days = static_cast<long long>(era) * 146097 + dayOfEra - 719468;
    return static_cast<std::time_t>(days * 86400 + when.tm_hour * 3600 + when.tm_min * 60 + when.tm_sec);
}

} // namespace

RetryPolicy playerRetryPolicy()
{
    RetryPolicy policy;
    policy.waitBudget = std::chrono::seconds(kDefaultWaitSeconds);
    if (std::optional<std::string> setting = platform::environmentVariable("MIREVAULT_RETRY_WAIT_SECONDS")) {
        std::optional<long> seconds = wholeNumber(*setting);
        if (seconds && *seconds >= 0 && *seconds <= kMostWaitSeconds)
            policy.waitBudget = std::chrono::seconds(*seconds);
    }
    return policy;
}

bool isTransientStatus(long status)
{
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

std::optional<std::chrono::milliseconds> parseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now)
{
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    if (value.empty())
        return std::nullopt;
    if (std::optional<long> seconds = wholeNumber(value))
        return *seconds >= 0 ? std::optional(std::chrono::milliseconds(std::chrono::seconds(*seconds)))
                             : std::nullopt;
    std::optional<std::time_t> when = parseHttpDate(value);
    if (!when)
        return std::nullopt;
    auto delay = std::chrono::system_clock::from_time_t(*when) - now;
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(delay));
}

Backoff::Backoff(const RetryPolicy& policy) : policy_(policy), random_(std::random_device{}())
{
}

std::optional<std::chrono::milliseconds> Backoff::nextWait(bool progressed,
                                                           std::optional<std::chrono::milliseconds> retryAfter)
{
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
