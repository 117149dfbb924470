/*
 * Runs the two HTTPS servers that tests load from, by way of the project's scripts, and prepares
 * the content and loader builds that go with them. A server object is usable once its constructor
 * returns: the start script has then succeeded on a port from freePort. The state folder handed to
 * each script call ties start, reload, purge and stop to the same instance, and the logs are read
 * from it. configFor turns a server into loader JSON, which buildLoaderVariant builds into an
 * executable.
 */
#include "distribution.h"

#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "process.h"
#include "test_server.h"

namespace {

const std::string kSource = MIREVAULT_SOURCE_DIR;

// Turns a failed command into an exception that carries both output streams. A command that
// outlives the timeout is killed by runProcess and comes back with status -1, so it throws here
// too.
void run(const std::vector<std::string>& argv, std::chrono::seconds timeout = std::chrono::seconds(120))
{
    ProcessResult result = runProcess(argv, {}, timeout);
    if (result.status != 0)
        throw std::runtime_error(argv[0] + " failed: " + result.out + result.err);
}

template <typename Server>
std::string configWith(const Server& server)
{
    auto entry = [&](const char* arch, const std::string& name) {
        return R"({"arch": ")" + std::string(arch) + R"(", "path": "loader/)" + name + R"(", "url": ")" +
               server.url(name) + R"("})";
    };
    // Launcher.jar is listed under both arch values with the same path and URL; only the runtime
    // archive differs.
    return R"({"loader_url": ")" + server.url("Loader.exe") + R"(", "files": [)" +
           entry("32", "java8-windows-x86.zip") + ", " + entry("64", "java8-windows-x86-64.zip") + ", " +
           entry("32", "Launcher.jar") + ", " + entry("64", "Launcher.jar") + "]}";
}

} // namespace

// The socket is closed again before the port is returned, so another process can take it first.
// Callers must be ready to try another port.
int freePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still zero from the initialisation, which asks the kernel to pick an unused one;
    // getsockname then tells which.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(address.sin_port);
}

// root_ and state_ are built from dir_, so dir_ must stay declared before them in the class.
DistributionServer::DistributionServer(const std::filesystem::path& root)
    : root_(root.empty() ? dir_.path() / "root" : root), state_(dir_.path() / "state")
{
    std::filesystem::create_directories(root_);
    std::filesystem::path certs = testCertificates();
    // Each attempt takes a new port, in case the last was taken before the server could bind it.
    // port_ stays 0 until a start succeeds, which also ends the loop.
    for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
        int port = freePort();
        ProcessResult started =
            runProcess({kSource + "/scripts/distribution-server", "start", state_.string(), root_.string(),
                        std::to_string(port), (certs / "server.pem").string(), (certs / "server.key").string(), "600"});
        if (started.status == 0)
            port_ = port;
    }
    if (port_ == 0)
        throw std::runtime_error("nginx did not start: " + readFile(state_ / "error.log"));
}

// Uses runProcess and not run, because a failed stop must not throw out of a destructor. dir_ is
// destroyed after this body, so the script still has its state folder.
DistributionServer::~DistributionServer()
{
    runProcess({kSource + "/scripts/distribution-server", "stop", state_.string()});
}

std::string DistributionServer::url(const std::string& name) const
{
    return "https://localhost:" + std::to_string(port_) + "/" + name;
}

void DistributionServer::reload()
{
    run({kSource + "/scripts/distribution-server", "reload", state_.string()});
}

std::string DistributionServer::accessLog() const
{
    return readFile(state_ / "access.log");
}

EdgeCache::EdgeCache(const DistributionServer& origin, const std::map<std::string, std::string>& settings)
    : state_(dir_.path() / "state")
{
    std::filesystem::path certs = testCertificates();
    // The origin entries are set after the copy, so they win over the same names in settings.
    std::map<std::string, std::string> env = settings;
    env["EDGE_ORIGIN_CA"] = (certs / "ca.pem").string();
    // The origin listens on 127.0.0.1 only; its certificate names localhost.
    env["EDGE_ORIGIN_ADDRESS"] = "127.0.0.1:" + std::to_string(origin.port());
    for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
        int port = freePort();
        ProcessResult started = runProcess({kSource + "/scripts/edge-cache", "start", state_.string(),
                                            "https://localhost:" + std::to_string(origin.port()),
                                            std::to_string(port), (certs / "server.pem").string(),
                                            (certs / "server.key").string(), "600"},
                                           env);
        if (started.status == 0)
            port_ = port;
    }
    if (port_ == 0)
        throw std::runtime_error("the edge cache did not start: " + errorLog());
}

EdgeCache::~EdgeCache()
{
    runProcess({kSource + "/scripts/edge-cache", "stop", state_.string()});
}

std::string EdgeCache::url(const std::string& name) const
{
    return "https://localhost:" + std::to_string(port_) + "/" + name;
}

void EdgeCache::purge()
{
    run({kSource + "/scripts/edge-cache", "purge", state_.string()});
}

std::string EdgeCache::accessLog() const
{
    return readFile(state_ / "access.log");
}

std::string EdgeCache::errorLog() const
{
    return readFile(state_ / "error.log");
}

void makeGameContent(const std::filesystem::path& dir, std::size_t runtimeBytes)
{
    run({kSource + "/scripts/make-game-content", dir.string(), std::to_string(runtimeBytes)});
}

std::string configFor(const DistributionServer& server)
{
    return configWith(server);
}

std::string configFor(const EdgeCache& edge)
{
    return configWith(edge);
}

std::string configFor(const TestServer& server)
{
    // TestServer takes a path with its leading slash, where configWith passes bare names:
    // Launcher.jar becomes /Launcher.jar.
    struct ByName {
        const TestServer& server;
        std::string url(const std::string& name) const { return server.url("/" + name); }
    };
    return configWith(ByName{server});
}

// The configuration must be on disk before the configure step, which is given its path.
// Configuring and building each get run's default limit of 120 seconds, and either one failing
// throws.
std::filesystem::path buildLoaderVariant(const std::string& configJson, const std::filesystem::path& dir,
                                         const std::string& updateKeys)
{
    std::filesystem::create_directories(dir);
    writeFile(dir / "config.json", configJson);
    std::filesystem::path build = dir / "build";
    // No shell is involved, so the semicolons between update keys need no quoting.
    run({"cmake", "-S", kSource + "/cmake/variant", "-B", build.string(), "-G", "Ninja",
         "-DMIREVAULT_BUILD_DIR=" + std::string(MIREVAULT_BINARY_DIR),
         "-DMIREVAULT_CONFIG=" + (dir / "config.json").string(),
         "-DMIREVAULT_CA_FILE=" + (testCertificates() / "ca.pem").string(),
         "-DMIREVAULT_UPDATE_KEY=" + updateKeys});
    run({"cmake", "--build", build.string()});
    return build / "MirevaultLoader";
}
