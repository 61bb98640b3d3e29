#pragma once

// What the end-to-end tests share: a rig per test, the client run the way a user runs it, and
// the checks that every run makes (exit status, lines, the source afterwards, what the service
// received, nothing left behind).

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "service/ServiceRecords.h"
#include "tests/rig/lib/Rig.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestPki.h"
#include "tests/support/TestServer.h"

namespace tessra::e2e {

using rig::RecordedRequest;
using rig::Rig;
using test::RunResult;

using test::EnvOverrides;

using test::FileNames;
using test::ReadFile;
using test::WriteFile;

std::vector<std::string> Lines(const std::string& text);

// The lines a run prints before the job's own: the banner and the file's name.
std::vector<std::string> Banner(const std::string& fileName);
// The completion text of a signed file, any times.
extern const std::regex kCompletion;
// The seven built-in authorities, as the rig names them, joined by ", ".
std::string AllAuthorities(const std::string& separator = ", ");
// The running processes whose command line holds `text` ("pid: command line" each): tools that
// outlived the run. Processes that are ending get up to `grace` to go.
std::vector<std::string> ProcessesNaming(const std::string& text,
                                         std::chrono::milliseconds grace = std::chrono::seconds(10));

// Whether this is an AddressSanitizer or ThreadSanitizer build: their runtimes take the calls that
// the tests' fault library (tests/e2e/shim) makes fail, so the tests that use it skip there.
bool SanitizerBuild();

// Files of the kinds besides images, made with Debian's tools; each returns `path`, and a tool
// that fails is the test's failure. The catalog lists the file `content` and is signed with a
// certificate of its own, made beside it.
std::string MakeInstaller(const std::string& path);
std::string MakeCabinet(const std::string& path, const std::string& member);
std::string MakeCatalog(const std::string& path, const std::string& content);

// One rig, and the client run against it. Every test makes its own, so tests run in parallel.
class Session {
  public:
    explicit Session(Rig::Options options = {});
    static Rig::Options WithAuthorities(const std::string& mode);

    Rig rig;

    // The client with these arguments, in the rig's environment plus `extra`.
    RunResult Run(const std::vector<std::string>& args, const EnvOverrides& extra = {},
                  const std::vector<std::string>& prefix = {}) const;
    // The rig's environment plus `extra`, for a child started with tests/support's ChildProcess.
    EnvOverrides ChildEnv(const EnvOverrides& extra = {}) const;

    // Service side.
    std::vector<RecordedRequest> Requests(const std::string& action);
    std::vector<SignRecord> Reports();
    // GET requests for a path under /other/ (the tool downloads).
    int Downloads(const std::string& name);
    // Replaces part of the remote configuration document the rig serves.
    void EditConfig(const std::function<void(boost::json::object&)>& edit);

    // The application folder's files.
    std::string Temp() const { return rig.AppFolder() + "/temp"; }
    std::string SigningToolPath() const { return Temp() + "/libsodium.dll"; }
    std::string ConfigFile() const { return rig.AppFolder() + "/config.json"; }
    std::vector<std::string> QuickList() const;

    // A shell script put in place of the signing tool (in `tempFolder`, else this session's),
    // announced with its own size so that the client keeps it; "$TOOL" in the script is the rig's
    // tool. Returns its path.
    std::string InstallTool(const std::string& script, const std::string& tempFolder = "");

    // Nothing left behind: no signed copy in the application's temp folder, no exchange folder
    // in the temporary folder, nothing beside `source` but the files that were there before.
    void ExpectClean(const std::string& source, const std::vector<std::string>& besideBefore) const;
    static std::vector<std::string> Beside(const std::string& source);

    // An HTTPS server of the test's own whose CA the client trusts besides the rig's.
    std::unique_ptr<test::TestServer> TrustedServer();
    // SSL_CERT_FILE for the client: the rig's CA and that of TrustedServer.
    EnvOverrides TrustBoth() const;

  private:
    test::TestPki pki_;
    std::string bundle_;
};

// An API in front of the rig's: every request goes on to the rig as it came, but the action
// `action`, which `handler` answers. The remote configuration points the client at it.
class FrontApi {
  public:
    FrontApi(Session& s, std::string action, test::TestHandler handler);
    std::vector<test::RecordedRequest> Requests() const;
    std::vector<test::RecordedRequest> Requests(const std::string& action) const;

  private:
    std::unique_ptr<test::TestServer> server_;
};

// The client run as nobody, the way an unprivileged user runs it: with a home and a temporary
// folder of its own and the rig's CA where it may read it. Only root can do that; the caller
// skips when Possible() is false.
class OtherUser {
  public:
    static constexpr uid_t kUid = 65534;
    static bool Possible();

    explicit OtherUser(Session& s);

    // A folder of root's, 0755 (nobody may read it, not write it), made inside the user folder.
    std::string RootFolder(const std::string& name) const;
    // Hands a file over to nobody.
    static void Give(const std::string& path);
    std::string AppFolder() const { return home_ + "/.config/DuzododidArudod"; }

    // The signing tool in nobody's application folder, as Session::InstallTool.
    void InstallTool(const std::string& script);

    // The client as nobody; `wrap` runs it (prlimit and its options, say).
    RunResult Run(const std::vector<std::string>& args, const std::vector<std::string>& wrap = {}) const;
    // For tests/support's ChildProcess.
    std::vector<std::string> Argv(const std::vector<std::string>& args) const;
    EnvOverrides ChildEnv() const;

  private:
    EnvOverrides Env() const;
    static std::vector<std::string> Prefix();

    Session& s_;
    test::TempDir dir_;
    std::string home_;
};

// A small tmpfs on an existing folder for as long as the object lives: a file system of its
// own, or one that fills up. Mounted() is false where the test may not mount.
class TmpfsMount {
  public:
    TmpfsMount(std::string folder, const std::string& options);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    bool Mounted() const { return mounted_; }

  private:
    std::string folder_;
    bool mounted_ = false;
};

// A loopback port that refuses connections: bound, never listening, held while the object lives.
class ClosedPort {
  public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// Proxy settings that send what a run without its remote configuration reaches for (the built-in
// addresses) to `port`, which refuses, so that no name is looked up.
EnvOverrides RefusingProxy(const ClosedPort& port);
// The lines of a run that could not fetch its remote configuration, up to its first step that
// needs the service: the banner with the warnings and the built-in minimum's notice, the file's
// name, the job's first lines.
std::vector<std::string> UnconfiguredRunLines(const std::string& fileName);

// Holds an exclusive flock on a file, as another program holding it would; released on
// destruction or by Release.
class FileLock {
  public:
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    void Release();

  private:
    int fd_ = -1;
};

}  // namespace tessra::e2e
