/*
 * Runs the Python fault server as a child process and talks to it through files in a temporary
 * directory: served content, a faults file, and logs that are read back. The constructor makes the
 * certificates, starts the server and waits for its port, so url() is usable once it returns. The
 * destructor stops the child before the directory member is removed.
 */
#include "test_server.h"

#include <openssl/evp.h>

#include <sstream>
#include <stdexcept>

std::filesystem::path testCertificates()
{
    std::filesystem::path dir = std::filesystem::path(MIREVAULT_BINARY_DIR) / "test-ca";
    // Runs the script on each call. A status of -1, for a script killed or not started, also
    // counts as failure.
    ProcessResult made = runProcess({std::string(MIREVAULT_SOURCE_DIR) + "/tests/server/make-ca", dir.string()});
    if (made.status != 0)
        throw std::runtime_error("make-ca failed: " + made.err);
    return dir;
}

std::string testCaPem()
{
    return readFile(testCertificates() / "ca.pem");
}

TestServer::TestServer(const std::vector<std::string>& prefix) : root_(dir_.path() / "files")
{
    std::filesystem::create_directories(root_);
    std::filesystem::path certs = testCertificates();
    std::vector<std::string> argv = prefix;
    // The faults and log files lie beside the served root, not in it, so served names cannot
    // collide with them.
    argv.insert(argv.end(), {"python3", std::string(MIREVAULT_SOURCE_DIR) + "/tests/server/fault_server.py",
                             "--root", root_.string(), "--cert", (certs / "server.pem").string(), "--key",
                             (certs / "server.key").string(), "--faults", (dir_.path() / "faults.json").string(),
                             "--request-log", (dir_.path() / "requests.log").string(), "--lifetime", "600"});
    child_ = startChild(argv);
    std::string line = readLine(child_, std::chrono::seconds(20));
    if (line.rfind("PORT ", 0) != 0)
        throw std::runtime_error("test server did not start: " + line);
    // "PORT 40123" gives 40123.
    port_ = std::stoi(line.substr(5));
}

TestServer::~TestServer()
{
    stopChild(child_);
}

void TestServer::serve(const std::string& name, const std::string& content)
{
    writeFile(root_ / name, content);
}

void TestServer::setFaults(const std::string& json)
{
    // Written whole, then renamed, so the server never reads half a file.
    writeFile(dir_.path() / "faults.json.new", json);
    std::filesystem::rename(dir_.path() / "faults.json.new", dir_.path() / "faults.json");
}

// The path follows the port directly, so it must begin with a slash.
std::string TestServer::url(const std::string& path) const
{
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string TestServer::requests() const
{
    return readFile(dir_.path() / "requests.log");
}

std::int64_t TestServer::bytesSent(const std::string& path) const
{
    std::int64_t total = 0;
    std::istringstream lines(readFile(dir_.path() / "requests.log.sent"));
    // The closing quote after the path keeps "/a" from matching "/a.bin". What follows the key is
    // the number, and stoll stops at the character after it.
    const std::string key = R"({"sent": ")" + path + R"(", "bytes": )";
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key, 0) == 0)
            total += std::stoll(line.substr(key.size()));
    return total;
}

std::string sha256Hex(const std::string& content)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xa7 becomes "a7", so 32 digest bytes give 64 characters.
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0f];
    }
    return text;
}
