// SPDX-License-Identifier: Apache-2.0
// The keychain lookup of each system, apart from the key sources' order (tests/keyloader) and
// the real Secret Service (tests/keychain).
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.hpp"

#if defined(__linux__)

#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/keychain_dbus.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;

// Sets or unsets a variable for one scope.
class ScopedEnv {
public:
    // The old value is copied into old_ before the change, because setenv and unsetenv may
    // invalidate the pointer getenv gave. The name itself is kept as a bare pointer, so it must
    // outlive the object; the callers pass string literals.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        // An empty old_ means the variable was not set before, which differs from one set to an
        // empty string: the first is unset again, the second is set back to "".
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Folds the three outcomes of a lookup into one string, so that a single EXPECT_EQ tells them
// apart: the key's text, "" for a lookup that found nothing, and "error: ..." for a failed one. An
// expected "" therefore also checks that no error was reported.
std::string text(const Result<secret::Bytes>& r) { return r ? std::string(r->view()) : "error: " + r.error().message(); }

// A listening unix socket at path, as a session bus leaves one.
bool makeSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // bind creates the socket file, and closing the descriptor does not remove it. The path thus
    // stays a socket by type, with nobody behind it, which is enough for a test that looks at the
    // address and does not connect.
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// Without a session bus named there is nothing to ask.
TEST(Keychain, NoSessionBusMeansNoEntry) {
    const std::string runtime = support::makeTempDir("keychain");
    const std::string notASocket = runtime + "/plain";
    fs::create_directory(notASocket);
    std::ofstream(notASocket + "/bus") << "not a socket";

    // A nullopt unsets the variable and "" sets it to an empty string, so the table covers both
    // ways of having no address. A runtimeDir is a folder in which a socket called bus may be
    // found.
    struct Case {
        const char* name;
        std::optional<std::string> address;
        std::optional<std::string> runtimeDir;
    };
    const Case cases[] = {
        {"nothing set", std::nullopt, std::nullopt},
        {"empty address", "", std::nullopt},
        {"runtime folder without a bus", std::nullopt, runtime},
        {"runtime folder whose bus is no socket", "", notASocket},
        {"an address that would start a bus", "autolaunch:", std::nullopt},
        {"a socket that is not there", "unix:path=" + runtime + "/none", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both variables are set inside the loop, so each case starts from the environment the
        // test was started with and leaves nothing for the next one.
        const ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);
        const ScopedEnv runtimeDir("XDG_RUNTIME_DIR", c.runtimeDir);
        EXPECT_EQ(text(platform::keychainKey()), "");
    }
    // The error_code overload does not throw on a failed removal, so a leftover folder cannot fail
    // a test that has already checked what it is for.
    std::error_code ec;
    fs::remove_all(runtime, ec);
}

// A listening unix socket at path whose backlog is full: connections that nobody accepts, until
// the backlog refuses more. Gives the listener and those connections' client ends.
bool fullBacklog(const std::string& path, int& listener, std::vector<int>& waiting) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 0) != 0) {
        return false;
    }
    // A connect to a unix socket succeeds as soon as the connection is queued, without an accept,
    // so each round fills one more place. The cap of 64 ends the loop with false on a system that
    // keeps queueing; the test then stops at its ASSERT instead of running without a full backlog.
    while (waiting.size() < 64) {
        // Non-blocking, because a blocking connect to a full backlog would wait right here. With
        // SOCK_NONBLOCK the kernel answers EAGAIN instead, and that answer is the sign of success
        // for this helper. The descriptors pushed to waiting must stay open for as long as the
        // backlog is to stay full; closing them is up to the caller.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return errno == EAGAIN;
        }
        waiting.push_back(fd);
    }
    return false;
}

// A bus whose listen backlog is full (its daemon stopped or overloaded) accepts no connection:
// connecting counts against the lookup's bound, and the lookup gives no key. It runs in a child,
// so that a connect that blocks forever fails the test instead of holding it.
TEST(Keychain, ConnectingToABusThatNeverAcceptsEndsWithinTheBound) {
    const std::string runtime = support::makeTempDir("keychain-backlog");
    const std::string path = runtime + "/bus";
    int listener = -1;
    std::vector<int> waiting;
    ASSERT_TRUE(fullBacklog(path, listener, waiting));

    // In a D-Bus address some characters of a path have to be written as %xx, so the path cannot
    // simply be appended to "unix:path=". The escaped copy belongs to libdbus's allocator and goes
    // back through dbus_free.
    char* escaped = dbus_address_escape_value(path.c_str());
    ASSERT_NE(escaped, nullptr);
    const std::string entry = std::string("unix:path=") + escaped;
    dbus_free(escaped);
    // A D-Bus address may list several entries separated by semicolons, to be tried in turn. The
    // second address names the same full socket twice, so a wait that is bounded per entry but not
    // ended would show up here too.
    for (const std::string& address : {entry, entry + ";" + entry}) {
        SCOPED_TRACE(address);
        // The child has its own copy of the environment, so the setenv below does not reach the
        // test process. It leaves through _exit, which skips the exit handlers and the test
        // framework's own ending that the parent will run.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
            // Exit code 0 stands for a lookup that succeeded and found nothing. An error and a
            // non-empty key both give 1, so the parent cannot take a failed lookup for a quiet
            // one.
            const Result<secret::Bytes> key = platform::keychainKey();
            ::_exit(key && key->empty() ? 0 : 1);
        }
        // Generous: what it checks is that the lookup ends, not how fast.
        int status = -1;
        bool ended = false;
        // At most 600 rounds of 50 ms, which is 30 s. With WNOHANG, waitpid gives 0 while the
        // child still runs and the child's pid once it has ended, so the comparison turns true
        // exactly when the status has been collected.
        for (int i = 0; i < 600 && !ended; ++i) {
            ended = ::waitpid(child, &status, WNOHANG) == child;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // A child that is still waiting is killed and then reaped, so no process is left behind.
        // Its status then tells of a signal, so WIFEXITED is false and the second expectation
        // fails along with the first.
        if (!ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        EXPECT_TRUE(ended) << "the lookup still waits after 30 s";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    for (int fd : waiting) ::close(fd);
    ::close(listener);
    std::error_code ec;
    fs::remove_all(runtime, ec);
}

// libdbus's connects are bounded through the program's own copy of libdbus, not by a connect
// of the program's that every library in the process would call: none is defined here.
TEST(Keychain, NoFunctionOfTheCLibraryIsReplaced) {
    // The link is resolved here, in the test process. Handed to nm as it stands, /proc/self/exe
    // would name nm's own binary, since self is whichever process opens the path.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // With --defined-only the listing leaves out undefined symbols. A program that merely calls
    // the C library's connect has it as an undefined symbol, so without the option such a call
    // could not be told from a definition.
    FILE* p = ::popen(("nm --defined-only '" + self + "' 2>/dev/null").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string symbols;
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) symbols += line;
    // A missing nm makes the shell end with a non-zero status, and a binary without symbols gives
    // an empty listing. In both cases the searches below would prove nothing, so the test is
    // skipped.
    if (::pclose(p) != 0 || symbols.empty()) GTEST_SKIP() << "nm (binutils) is not installed";
    // The blank before and the newline after each name make it match a whole symbol. " connect\n"
    // is not found in a line ending in " tessermoor_keychain_connect\n", where an underscore
    // stands before connect.
    for (const char* name : {" connect\n", " sd_listen_fds\n", " sd_is_socket\n"}) {
        EXPECT_EQ(symbols.find(name), std::string::npos) << name;
    }
    // The counterpart of the searches above: a name that must be there. It shows that the listing
    // really holds the program's functions in the form searched for, so that the absence of the
    // others means something.
    EXPECT_NE(symbols.find(" tessermoor_keychain_connect\n"), std::string::npos);
}

TEST(Keychain, SessionBusAddress) {
    const std::string runtime = support::makeTempDir("keychain bus");  // a blank to escape
    ASSERT_TRUE(makeSocket(runtime + "/bus"));
    struct Case {
        const char* name;
        std::optional<std::string> address;
        std::optional<std::string> runtimeDir;
        std::string want;
    };
    // The first row and the fourth have a runtime folder with a real socket in it. They show that
    // a named address wins over the folder, and that an address with no usable entry gives ""
    // instead of falling back to the folder. In the third row two of five entries remain, in their
    // order and still joined by a semicolon.
    const Case cases[] = {
        {"the named bus", "unix:path=/run/user/1000/bus", runtime, "unix:path=/run/user/1000/bus"},
        {"abstract socket with a guid", "unix:abstract=/tmp/dbus-x,guid=0a", std::nullopt,
         "unix:abstract=/tmp/dbus-x,guid=0a"},
        {"entries that start programs or cannot be bounded are dropped",
         "autolaunch:;unixexec:path=/bin/sh;unix:path=/a;tcp:host=localhost,port=1;unix:abstract=b", std::nullopt,
         "unix:path=/a;unix:abstract=b"},
        {"nothing usable", "autolaunch:scope=x;nonce-tcp:host=h", runtime, ""},
        {"the runtime folder's socket, escaped", std::nullopt, runtime,
         "unix:path=" +
             [&] {
                 // The wanted text is built with libdbus's own escaping, as the folder's name
                 // differs from run to run. It is copied into a std::string before dbus_free
                 // releases it.
                 char* e = dbus_address_escape_value((runtime + "/bus").c_str());
                 std::string out(e);
                 dbus_free(e);
                 return out;
             }()},
        {"the runtime folder without a bus", std::nullopt, runtime + "/none", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);
        const ScopedEnv runtimeDir("XDG_RUNTIME_DIR", c.runtimeDir);
        EXPECT_EQ(platform::keychain::sessionBusAddress(), c.want);
    }
    // Index 4 is the row for the runtime folder's socket. This makes sure that its path did
    // contain a blank to escape; otherwise that row would pass without testing any escaping. A row
    // put in before it moves the index.
    EXPECT_NE(cases[4].want.find("%20"), std::string::npos);
    std::error_code ec;
    fs::remove_all(runtime, ec);
}

// A GetSecrets reply as a Secret Service sends it, built by libdbus.
struct SecretEntry {
    std::string item;
    std::string value;
};

// Builds one argument of signature a{o(oayays)}: a map from an item's path to a structure of
// session path, parameters, value and content type. With no entries the array is still opened and
// closed, so the reply keeps its signature and is just empty. A false result means libdbus could
// not append, and the message is then not to be used.
bool appendSecrets(DBusMessage* m, const std::vector<SecretEntry>& entries) {
    DBusMessageIter args, dict;
    dbus_message_iter_init_append(m, &args);
    if (!dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{o(oayays)}", &dict)) return false;
    for (const SecretEntry& e : entries) {
        DBusMessageIter entry, fields, params, value;
        // libdbus takes the address of the value to append, and for strings and paths that value
        // is itself a pointer. So these need to be named variables of which &item, &session and
        // &type can be taken.
        const char* item = e.item.c_str();
        const char* session = "/org/freedesktop/secrets/session/s1";
        const char* type = "text/plain";
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(e.value.data());
        const int n = static_cast<int>(e.value.size());
        // The order of this chain is the order of the fields on the wire, and each container is
        // closed before its parent is used again, as libdbus requires. The parameters array is
        // opened and closed at once, so it is empty, as fits a session without encryption. The ||
        // stops at the first call that fails.
        if (!dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) ||
            !dbus_message_iter_append_basic(&entry, DBUS_TYPE_OBJECT_PATH, &item) ||
            !dbus_message_iter_open_container(&entry, DBUS_TYPE_STRUCT, nullptr, &fields) ||
            !dbus_message_iter_append_basic(&fields, DBUS_TYPE_OBJECT_PATH, &session) ||
            !dbus_message_iter_open_container(&fields, DBUS_TYPE_ARRAY, "y", &params) ||
            !dbus_message_iter_close_container(&fields, &params) ||
            !dbus_message_iter_open_container(&fields, DBUS_TYPE_ARRAY, "y", &value) ||
            !dbus_message_iter_append_fixed_array(&value, DBUS_TYPE_BYTE, &bytes, n) ||
            !dbus_message_iter_close_container(&fields, &value) ||
            !dbus_message_iter_append_basic(&fields, DBUS_TYPE_STRING, &type) ||
            !dbus_message_iter_close_container(&entry, &fields) || !dbus_message_iter_close_container(&dict, &entry)) {
            return false;
        }
    }
    return dbus_message_iter_close_container(&args, &dict) != FALSE;
}

// Every secret value of a GetSecrets reply, as the message now holds it.
std::vector<std::string> valuesIn(DBusMessage* m) {
    std::vector<std::string> out;
    DBusMessageIter args, dict;
    dbus_message_iter_init(m, &args);
    dbus_message_iter_recurse(&args, &dict);
    for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&dict)) {
        DBusMessageIter entry, fields, value;
        dbus_message_iter_recurse(&dict, &entry);
        dbus_message_iter_next(&entry);
        dbus_message_iter_recurse(&entry, &fields);
        // Two steps forward from the session path, over the parameters, to the third field, which
        // holds the value.
        dbus_message_iter_next(&fields);
        dbus_message_iter_next(&fields);
        dbus_message_iter_recurse(&fields, &value);
        const unsigned char* bytes = nullptr;
        int n = 0;
        // Gives a pointer into the message, not a copy. That is why the result shows whether the
        // bytes were wiped in place, and why they are copied into out, which may outlive the
        // message.
        dbus_message_iter_get_fixed_array(&value, &bytes, &n);
        out.emplace_back(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
    }
    return out;
}

constexpr char kKey[] = "AGE-SECRET-KEY-1QYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQS";

TEST(Keychain, SecretOfAGetSecretsReplyIsTakenAndWipedInTheMessage) {
    // One byte more than the limit, next to a value of exactly the limit: the pair pins the limit
    // as inclusive. The larger one must end in an error rather than in "", so that a key that is
    // too long is not mistaken for no key.
    const std::string big(platform::kMaxKeyFileSize + 1, 'k');
    const std::string atLimit(platform::kMaxKeyFileSize, 'k');
    struct Case {
        const char* name;
        std::vector<SecretEntry> entries;
        std::string want;  // the key, "" for none, or "error: ..."
    };
    const std::vector<Case> cases = {
        {"the item's value", {{"/i/0", "OTHER"}, {"/i/1", kKey}}, kKey},
        {"no entry for the item", {{"/i/0", kKey}}, ""},
        {"no entries", {}, ""},
        {"an empty value", {{"/i/1", ""}}, ""},
        {"a value with a NUL", {{"/i/1", std::string(kKey) + '\0'}}, ""},
        {"a value of 64 KiB", {{"/i/1", atLimit}}, atLimit},
        {"a value over 64 KiB", {{"/i/1", big}}, "error: the stored key is larger than 64 KiB, too large for a key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DBusMessage* call = dbus_message_new_method_call("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                         "org.freedesktop.Secret.Service", "GetSecrets");
        dbus_message_set_serial(call, 1);  // as if sent: a reply names its call's serial
        DBusMessage* reply = dbus_message_new_method_return(call);
        ASSERT_TRUE(appendSecrets(reply, c.entries));
        EXPECT_EQ(text(platform::keychain::secretOf(reply, "/i/1")), c.want);
        // Each value left in the message must be all NUL bytes at its old length: "OTHER", the
        // value of an item not asked for, has to read as five NULs. The check runs for every case,
        // so it also covers the ones that give no key or an error.
        for (const std::string& v : valuesIn(reply)) EXPECT_EQ(v, std::string(v.size(), '\0'));
        dbus_message_unref(reply);
        dbus_message_unref(call);
    }
}

TEST(Keychain, ReplyOfAnotherShapeIsNoSecret) {
    DBusMessage* call = dbus_message_new_method_call("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                     "org.freedesktop.Secret.Service", "GetSecrets");
    dbus_message_set_serial(call, 1);
    DBusMessage* reply = dbus_message_new_method_return(call);
    const char* item = "/i/1";
    const char* value = kKey;
    // The arguments are an object path and a string, with no array to walk into. The lookup has to
    // notice this from the types and give "", neither a crash nor an error. DBUS_TYPE_INVALID ends
    // the argument list.
    ASSERT_TRUE(
        dbus_message_append_args(reply, DBUS_TYPE_OBJECT_PATH, &item, DBUS_TYPE_STRING, &value, DBUS_TYPE_INVALID));
    EXPECT_EQ(text(platform::keychain::secretOf(reply, "/i/1")), "");
    dbus_message_unref(reply);
    dbus_message_unref(call);
}

// ---- A private bus, and a Secret Service on it whose answers each case sets.

bool haveDbusDaemon() { return std::system("command -v dbus-daemon > /dev/null 2>&1") == 0; }

// Owns a dbus-daemon and the temporary folder with its configuration and socket, from the
// constructor to the destructor. It cannot be copied, since a second destructor would signal the
// same process and remove the same folder.
class PrivateBus {
public:
    PrivateBus() {
        dir_ = support::makeTempDir("keychain-bus");
        address_ = "unix:path=" + dir_ + "/bus";
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before the daemon below reads it. The policy lets a client own
        // whatever name it asks for, which the fake service needs to become
        // org.freedesktop.secrets.
        std::ofstream(dir_ + "/bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>"
            << address_
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
               "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        // With --fork the started command returns while the daemon goes on in the background, so
        // pclose does not wait for the bus to end. The daemon is then no child of the test, and
        // the printed pid is the handle for stopping, continuing and ending it.
        const std::string command = "dbus-daemon --config-file='" + dir_ + "/bus.conf' --fork --print-pid";
        if (FILE* p = ::popen(command.c_str(), "r")) {
            if (std::fscanf(p, "%d", &pid_) != 1) pid_ = -1;
            ::pclose(p);
        }
    }
    ~PrivateBus() {
        // The guard matters beyond a daemon that did not start: kill with a pid of -1 would signal
        // every process the user may signal. SIGCONT goes first because a test may have left the
        // daemon stopped, and a stopped process acts on SIGTERM only once it is continued.
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
            ::kill(pid_, SIGTERM);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool running() const { return pid_ > 0; }
    int pid() const { return pid_; }
    const std::string& address() const { return address_; }

private:
    std::string dir_;
    std::string address_;
    int pid_ = -1;
};

// How the fake service treats one kind of call: as its Behaviour says, with a D-Bus error, with a
// reply of the wrong type, or with no reply, which leaves the caller to its own time limit.
enum class Answer { Ok, Error, WrongSignature, Silent };

// The script of one fake service. By default each call is answered properly, but there are no
// items, so a test states only what differs from that.
struct Behaviour {
    Answer openSession = Answer::Ok;
    Answer search = Answer::Ok;
    Answer getSecrets = Answer::Ok;
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
    std::map<std::string, std::string> secrets;  // item path -> value
};

// What the program asked.
struct Seen {
    std::vector<std::string> methods;
    std::string algorithm;
    std::map<std::string, std::string> attributes;
    std::vector<std::string> secretsOf;
    // The object path on which Close was called, empty as long as no such call has come in.
    std::string closed;
};

// Handed out in the reply to OpenSession and expected again as the path of the Close call, which
// shows that the program closes the session it was given.
constexpr char kSession[] = "/org/freedesktop/secrets/session/s7";

// Runs a Secret Service on a thread of its own. The constructor connects and takes the name before
// starting the thread; from then on the connection belongs to that thread until the destructor has
// joined it. Calls go from serve to answer, which notes them in seen_ and lets respond choose the
// reply. The test reads the notes through seen, under the mutex, and must check ready first,
// because a failed setup leaves no thread to answer.
class FakeSecretService {
public:
    FakeSecretService(const std::string& address, Behaviour behaviour) : behaviour_(std::move(behaviour)) {
        DBusError error;
        dbus_error_init(&error);
        // A private connection is not shared with other users of libdbus in the process, so this
        // object may close it. It is also not registered with the bus by itself, hence the
        // explicit dbus_bus_register before a name can be requested.
        connection_ = dbus_connection_open_private(address.c_str(), &error);
        if (connection_ != nullptr && dbus_bus_register(connection_, &error) &&
            dbus_bus_request_name(connection_, "org.freedesktop.secrets", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) ==
                DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            ready_ = true;
            thread_ = std::thread([this] { serve(); });
        }
        dbus_error_free(&error);
    }
    ~FakeSecretService() {
        // The thread looks at stop_ at least after each wait of 20 ms, so the join is short. It
        // has to come before the close, because the thread uses the connection until it ends.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (connection_ != nullptr) {
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
        }
    }
    FakeSecretService(const FakeSecretService&) = delete;
    FakeSecretService& operator=(const FakeSecretService&) = delete;

    bool ready() const { return ready_; }
    Seen seen() {
        std::lock_guard<std::mutex> hold(mutex_);
        return seen_;
    }

private:
    void serve() {
        // Waits up to 20 ms for traffic and gives false once the connection is lost, which ends
        // the loop. This call does not dispatch messages, so they are popped by hand below, and
        // all that are queued are handled before the next wait.
        while (!stop_ && dbus_connection_read_write(connection_, 20)) {
            while (DBusMessage* m = dbus_connection_pop_message(connection_)) {
                // The bus also sends signals, for instance when the name is acquired. They are no
                // calls of the program and are dropped without a note.
                if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_CALL) answer(m);
                dbus_message_unref(m);
            }
        }
    }

    // Takes over the reference to the message: sending keeps one of its own, and this one is
    // released here. The flush puts the reply on the wire now, while the program is waiting for
    // it, instead of in a later round of serve.
    void reply(DBusMessage* r) {
        if (r != nullptr) {
            dbus_connection_send(connection_, r, nullptr);
            dbus_connection_flush(connection_);
            dbus_message_unref(r);
        }
    }
    DBusMessage* error(DBusMessage* m) { return dbus_message_new_error(m, DBUS_ERROR_FAILED, "refused"); }
    // A reply whose one argument is a string: the wrong signature for every call here.
    DBusMessage* wrong(DBusMessage* m) {
        DBusMessage* r = dbus_message_new_method_return(m);
        const char* s = kSession;
        dbus_message_append_args(r, DBUS_TYPE_STRING, &s, DBUS_TYPE_INVALID);
        return r;
    }

    void answer(DBusMessage* m) {
        const std::string member = dbus_message_get_member(m);
        {
            // The block ends the lock before the branches below, which lock the same non-recursive
            // mutex again; held any longer, it would block this thread on itself. The call is
            // noted before its kind is known, so an unexpected one such as Unlock shows up in the
            // notes too.
            std::lock_guard<std::mutex> hold(mutex_);
            seen_.methods.push_back(std::string(dbus_message_get_interface(m)) + "." + member);
        }
        if (member == "OpenSession") {
            DBusMessageIter args;
            dbus_message_iter_init(m, &args);
            if (dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_STRING) {
                const char* algorithm = nullptr;
                dbus_message_iter_get_basic(&args, &algorithm);
                std::lock_guard<std::mutex> hold(mutex_);
                seen_.algorithm = algorithm;
            }
            // A proper answer has the signature vo: a variant, here holding an empty string
            // because a plain session has nothing to negotiate, and then the path of the new
            // session.
            respond(m, behaviour_.openSession, [m] {
                DBusMessage* r = dbus_message_new_method_return(m);
                DBusMessageIter out, variant;
                const char* empty = "";
                const char* session = kSession;
                dbus_message_iter_init_append(r, &out);
                dbus_message_iter_open_container(&out, DBUS_TYPE_VARIANT, "s", &variant);
                dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &empty);
                dbus_message_iter_close_container(&out, &variant);
                dbus_message_iter_append_basic(&out, DBUS_TYPE_OBJECT_PATH, &session);
                return r;
            });
        } else if (member == "SearchItems") {
            // Only a call with exactly this signature is walked and noted, since the loop reads
            // names and values as strings without further checks. A call of another shape leaves
            // attributes empty, and a test comparing them fails.
            if (dbus_message_has_signature(m, "a{ss}")) {
                DBusMessageIter args, dict;
                dbus_message_iter_init(m, &args);
                dbus_message_iter_recurse(&args, &dict);
                std::lock_guard<std::mutex> hold(mutex_);
                for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&dict)) {
                    DBusMessageIter entry;
                    const char* name = nullptr;
                    const char* value = nullptr;
                    dbus_message_iter_recurse(&dict, &entry);
                    dbus_message_iter_get_basic(&entry, &name);
                    dbus_message_iter_next(&entry);
                    dbus_message_iter_get_basic(&entry, &value);
                    seen_.attributes[name] = value;
                }
            }
            respond(m, behaviour_.search, [this, m] {
                DBusMessage* r = dbus_message_new_method_return(m);
                DBusMessageIter out;
                dbus_message_iter_init_append(r, &out);
                // Two arrays of paths, the unlocked items first and then the locked ones. The
                // reply carries no labels, so the position alone tells the two apart. An empty
                // list still yields its array, which keeps the signature aoao.
                for (const auto* list : {&behaviour_.unlocked, &behaviour_.locked}) {
                    DBusMessageIter array;
                    dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "o", &array);
                    for (const std::string& path : *list) {
                        const char* p = path.c_str();
                        dbus_message_iter_append_basic(&array, DBUS_TYPE_OBJECT_PATH, &p);
                    }
                    dbus_message_iter_close_container(&out, &array);
                }
                return r;
            });
        } else if (member == "GetSecrets") {
            std::vector<SecretEntry> entries;
            if (dbus_message_has_signature(m, "aoo")) {
                DBusMessageIter args, items;
                dbus_message_iter_init(m, &args);
                dbus_message_iter_recurse(&args, &items);
                std::lock_guard<std::mutex> hold(mutex_);
                for (; dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_OBJECT_PATH; dbus_message_iter_next(&items)) {
                    const char* item = nullptr;
                    dbus_message_iter_get_basic(&items, &item);
                    seen_.secretsOf.push_back(item);
                    // An item without a stored value is left out of the reply instead of causing
                    // an error. Clearing secrets in a test therefore gives a well-formed reply
                    // that does not mention the item asked for.
                    auto it = behaviour_.secrets.find(item);
                    if (it != behaviour_.secrets.end()) entries.push_back({it->first, it->second});
                }
            }
            respond(m, behaviour_.getSecrets, [m, entries] {
                DBusMessage* r = dbus_message_new_method_return(m);
                appendSecrets(r, entries);
                return r;
            });
        } else if (member == "Close") {
            {
                std::lock_guard<std::mutex> hold(mutex_);
                seen_.closed = dbus_message_get_path(m);
            }
            reply(dbus_message_new_method_return(m));
        } else {
            // Whatever else is called gets an error at once, so an unexpected call does not make
            // the program wait for its time limit. The note taken above still gives it away.
            reply(error(m));
        }
    }

    // Make builds the proper reply and is called for Ok alone; for the other answers no such
    // message is created that would have to be released. It runs before respond returns, so the
    // lambdas may hold m as a bare pointer.
    template <class Make>
    void respond(DBusMessage* m, Answer how, Make make) {
        switch (how) {
            case Answer::Ok: reply(make()); break;
            case Answer::Error: reply(error(m)); break;
            case Answer::WrongSignature: reply(wrong(m)); break;
            case Answer::Silent: break;
        }
    }

    Behaviour behaviour_;
    DBusConnection* connection_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // Written in the constructor before the thread starts and not changed afterwards, so ready
    // reads it without the lock.
    bool ready_ = false;
    std::mutex mutex_;
    Seen seen_;
};

class SecretService : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveDbusDaemon()) GTEST_SKIP() << "dbus-daemon is not installed (scripts/install-deps installs it)";
        // Held in an optional so that the daemon is started here, after the check that it is
        // installed, and not when the fixture is constructed.
        bus_.emplace();
        ASSERT_TRUE(bus_->running()) << "dbus-daemon did not start";
        address_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    }
    void TearDown() override {
        // The environment goes back first, while the bus still runs, so the variable does not name
        // a bus that has gone. The fake services are local to the test bodies and have closed
        // their connections by now.
        address_.reset();
        bus_.reset();
    }

    std::optional<PrivateBus> bus_;
    std::optional<ScopedEnv> address_;
};

TEST_F(SecretService, TheFirstUnlockedEntryThroughAPlainSession) {
    Behaviour b;
    b.unlocked = {"/org/freedesktop/secrets/collection/session/2"};
    b.locked = {"/org/freedesktop/secrets/collection/login/1"};
    // The stored value ends in a newline and is expected back with it: the lookup returns the
    // bytes as stored and leaves trimming to its callers. The locked item has a value of its own,
    // so picking the wrong item would be visible in the result.
    b.secrets = {{b.unlocked[0], std::string(kKey) + "\n"}, {b.locked[0], "LOCKED"}};
    FakeSecretService service(bus_->address(), b);
    ASSERT_TRUE(service.ready());

    EXPECT_EQ(text(platform::keychainKey()), std::string(kKey) + "\n");
    const Seen seen = service.seen();
    const std::vector<std::string> methods = {
        "org.freedesktop.Secret.Service.OpenSession", "org.freedesktop.Secret.Service.SearchItems",
        "org.freedesktop.Secret.Service.GetSecrets", "org.freedesktop.Secret.Session.Close"};
    EXPECT_EQ(seen.methods, methods);  // no Unlock, nothing else
    EXPECT_EQ(seen.algorithm, "plain");
    const std::map<std::string, std::string> attributes = {{"service", "vintharrow"}, {"username", "age-private-key"}};
    EXPECT_EQ(seen.attributes, attributes);
    // The comparison is with a list of one, so asking for the locked item as well would fail, even
    // if its value were then ignored.
    EXPECT_EQ(seen.secretsOf, std::vector<std::string>{b.unlocked[0]});
    EXPECT_EQ(seen.closed, kSession);
}

TEST_F(SecretService, UnexpectedAnswersGiveNoKey) {
    const std::string item = "/org/freedesktop/secrets/collection/login/1";
    struct Case {
        const char* name;
        Behaviour behaviour;
        std::string want;
    };
    // Starts each case from a setup that yields the key and applies one change to it, so a missing
    // key can be put down to that change. The last row changes nothing and shows that the starting
    // point does work.
    auto with = [&](auto change) {
        Behaviour b;
        b.unlocked = {item};
        b.secrets = {{item, kKey}};
        change(b);
        return b;
    };
    const std::vector<Case> cases = {
        {"no items", with([](Behaviour& b) { b.unlocked.clear(); }), ""},
        {"only a locked item", with([&](Behaviour& b) {
             b.locked = b.unlocked;
             b.unlocked.clear();
         }),
         ""},
        {"OpenSession refused", with([](Behaviour& b) { b.openSession = Answer::Error; }), ""},
        {"OpenSession of another signature", with([](Behaviour& b) { b.openSession = Answer::WrongSignature; }), ""},
        {"SearchItems refused", with([](Behaviour& b) { b.search = Answer::Error; }), ""},
        {"SearchItems of another signature", with([](Behaviour& b) { b.search = Answer::WrongSignature; }), ""},
        {"GetSecrets refused", with([](Behaviour& b) { b.getSecrets = Answer::Error; }), ""},
        {"GetSecrets of another signature", with([](Behaviour& b) { b.getSecrets = Answer::WrongSignature; }), ""},
        {"GetSecrets without the item", with([](Behaviour& b) { b.secrets.clear(); }), ""},
        {"an empty secret", with([&](Behaviour& b) { b.secrets[item] = ""; }), ""},
        {"a secret with a NUL", with([&](Behaviour& b) { b.secrets[item] = std::string(kKey) + '\0' + "x"; }), ""},
        {"a secret over 64 KiB",
         with([&](Behaviour& b) { b.secrets[item] = std::string(platform::kMaxKeyFileSize + 1, 'k'); }),
         "error: the stored key is larger than 64 KiB, too large for a key"},
        {"the expected answers", with([](Behaviour&) {}), kKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new service for each case, since its behaviour is fixed at construction and its notes
        // should cover one lookup. It ends with the iteration, and closing its connection gives
        // the name up.
        FakeSecretService service(bus_->address(), c.behaviour);
        ASSERT_TRUE(service.ready());
        EXPECT_EQ(text(platform::keychainKey()), c.want);
        const Seen seen = service.seen();
        for (const std::string& m : seen.methods) EXPECT_EQ(m.find("Unlock"), std::string::npos) << m;
        // With no unlocked item there is nothing to ask a value for. The row with only a locked
        // item would show here if the program requested that item's secret anyway.
        if (c.behaviour.unlocked.empty()) {
            EXPECT_TRUE(seen.secretsOf.empty());
        }
        // A session once opened is closed again, whatever came after.
        if (c.behaviour.openSession == Answer::Ok) {
            EXPECT_EQ(seen.closed, kSession);
        }
    }
}

// Passes bytes both ways between a and b until one of them ends, or `stop` is readable.
void relay(int a, int b, int stop) {
    char buffer[4096];
    while (true) {
        pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop, POLLIN, 0}};
        // An interrupted poll is simply repeated: the array is set up anew in each round, and its
        // revents are still 0 after such a failure, so nothing below is taken for ready.
        if (::poll(p, 3, -1) < 0 && errno != EINTR) return;
        if (p[2].revents != 0) return;
        for (int i = 0; i < 2; ++i) {
            // Any event counts, not just POLLIN, because poll also reports a hang-up or an error
            // without being asked. The read that follows then gives 0 or fails and ends the relay.
            if (p[i].revents == 0) continue;
            const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
            if (n <= 0) return;
            const int to = i == 0 ? b : a;
            // write may take fewer bytes than offered. If it takes 1000 of 4096, the next round
            // goes on at offset 1000 with the remaining 3096, so no part of the D-Bus stream is
            // lost.
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
                if (w <= 0) return;
                done += w;
            }
        }
    }
}

// A bus whose listen backlog is full at first and frees up after about 200 ms (its daemon
// catching up): connecting keeps trying within the deadline, and the lookup gives the key. The
// deadline here is far longer than the wait, so the outcome does not depend on timing.
TEST_F(SecretService, ABacklogThatFreesUpWithinTheDeadlineStillGivesTheKey) {
    const std::string item = "/org/freedesktop/secrets/collection/login/1";
    Behaviour b;
    b.unlocked = {item};
    b.secrets = {{item, kKey}};
    // The service connects to the bus directly. Only the lookup goes through the crowded socket
    // set up below.
    FakeSecretService service(bus_->address(), b);
    ASSERT_TRUE(service.ready());

    // A socket in front of the bus, which passes the one connection it takes on to it.
    const std::string dir = support::makeTempDir("keychain-busy");
    const std::string front = dir + "/bus";
    int listener = -1;
    std::vector<int> waiting;
    ASSERT_TRUE(fullBacklog(front, listener, waiting));
    // One byte written to stop[1] makes stop[0] readable, and since nobody reads it, it stays so.
    // It therefore ends the thread wherever it is waiting, in its own poll or inside relay.
    int stop[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    std::thread frontDoor([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The waiting connections first, in the order they came: then the lookup's.
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
        pollfd p[2] = {{listener, POLLIN, 0}, {stop[0], POLLIN, 0}};
        // Waits for the lookup's connection or the stop signal. Without the second, a lookup that
        // gave up before connecting would leave this thread in accept and the join below would not
        // return.
        if (::poll(p, 2, -1) <= 0 || p[1].revents != 0) return;
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        sockaddr_un bus{};
        bus.sun_family = AF_UNIX;
        // "unix:path=" has 10 characters, so substr(10) leaves the bare path that a socket address
        // needs.
        std::snprintf(bus.sun_path, sizeof bus.sun_path, "%s", bus_->address().substr(10).c_str());  // unix:path=
        const int upstream = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The bus authenticates by the user of the connecting process. The relay runs in the same
        // process as the lookup, so the bus sees the same user as it would without the detour.
        if (client >= 0 && upstream >= 0 &&
            ::connect(upstream, reinterpret_cast<sockaddr*>(&bus), sizeof bus) == 0) {
            relay(client, upstream, stop[0]);
        }
        if (client >= 0) ::close(client);
        if (upstream >= 0) ::close(upstream);
    });

    char* escaped = dbus_address_escape_value(front.c_str());
    ASSERT_NE(escaped, nullptr);
    const ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=") + escaped);
    dbus_free(escaped);
    // Calls lookup with its own deadline of 60 s instead of keychainKey, which takes none. The 200
    // ms of waiting are small against that even on a slow machine.
    EXPECT_EQ(text(platform::keychain::lookup(std::chrono::seconds(60))), kKey);

    ASSERT_EQ(::write(stop[1], "x", 1), 1);
    // Joined before the descriptors are closed, since the thread uses the listener and the pipe
    // until it ends.
    frontDoor.join();
    for (int fd : waiting) ::close(fd);
    for (int fd : {listener, stop[0], stop[1]}) ::close(fd);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// No service on the bus (none is started for the lookup), one that never answers, and a bus
// that stops answering after it accepted the connection: no key, within the bound.
TEST_F(SecretService, SilenceCostsAtMostTheBound) {
    // Checks that the lookup gives "" and returns how long it took, on the steady clock, which
    // changes of the system time do not affect.
    const auto timed = [](const char* name) {
        SCOPED_TRACE(name);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(text(platform::keychainKey()), "");
        return std::chrono::steady_clock::now() - start;
    };
    // Generous: what it checks is that the lookup ends, not how fast.
    const auto bound = std::chrono::seconds(10);
    EXPECT_LT(timed("no service"), bound);
    {
        // The block ends this service before the bus is stopped below, so that its connection is
        // closed while the daemon still runs.
        Behaviour b;
        b.openSession = Answer::Silent;
        FakeSecretService service(bus_->address(), b);
        ASSERT_TRUE(service.ready());
        EXPECT_LT(timed("a service that never answers"), bound);
    }
    ::kill(bus_->pid(), SIGSTOP);
    // The kernel goes on queueing connections for a stopped daemon, so connecting succeeds here
    // and the silence begins after it. This differs from the full backlog, where the connect
    // itself does not get through.
    EXPECT_LT(timed("a stopped bus"), bound);
    ::kill(bus_->pid(), SIGCONT);
}

}  // namespace

#elif defined(_WIN32)

// clang-format off
#include <windows.h>
#include <wincred.h>  // needs windows.h first
// clang-format on

#include <vector>

namespace {

constexpr wchar_t kTarget[] = L"vintharrow:age-private-key";

// Stores blob as a generic credential, replacing one of the same target and type, so cases can
// follow each other without deleting in between. The const_casts are needed because CREDENTIALW
// serves reading and writing alike and has non-const pointers; CredWriteW only reads through them.
bool writeCredential(const std::string& blob) {
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = const_cast<wchar_t*>(kTarget);
    credential.UserName = const_cast<wchar_t*>(L"age-private-key");
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    // The size is in bytes and no terminator is added, so a case that wants one has to put it in
    // the blob itself.
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()));
    return ::CredWriteW(&credential, 0) != FALSE;
}

std::string utf16le(const std::u16string& text) {
    std::string out;
    // Low byte first, independent of the machine's byte order: 'A' (0x0041) becomes 41 00, and
    // U+043A becomes 3a 04. Surrogates would pass through as two units.
    for (char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xff));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

std::string stored() {
    Result<secret::Bytes> key = platform::keychainKey();
    return key ? std::string(key->view()) : "error: " + key.error().message();
}

class Keychain : public ::testing::Test {
protected:
    void SetUp() override {
        PCREDENTIALW existing = nullptr;
        if (::CredReadW(kTarget, CRED_TYPE_GENERIC, 0, &existing)) {
            ::CredFree(existing);
            GTEST_SKIP() << "a credential vintharrow:age-private-key exists here; it is left alone";
        }
    }
    void TearDown() override { ::CredDeleteW(kTarget, CRED_TYPE_GENERIC, 0); }
};

TEST_F(Keychain, BlobAsUtf8OrUtf16) {
    const std::string key = "AGE-SECRET-KEY-1QYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQS";
    struct Case {
        const char* name;
        std::string blob;
        std::string want;
    };
    // Byte-order marks and terminators are expected to be gone from the result, while line ends
    // stay as stored. The last row starts with U+00A0, stored as a0 00, and has to come back as
    // the UTF-8 bytes c2 a0, which shows that the text is converted and not just stripped of its
    // zero bytes.
    const std::vector<Case> cases = {
        {"UTF-8", key + "\r\n", key + "\r\n"},
        {"UTF-8 with a terminator", key + std::string(1, '\0'), key},
        {"UTF-8 with a byte-order mark", "\xef\xbb\xbf" + key, key},
        {"UTF-16LE, as cmdkey stores it", utf16le(u"AGE-SECRET-KEY-1QYQS\n"), "AGE-SECRET-KEY-1QYQS\n"},
        {"UTF-16LE with a byte-order mark and a terminator",
         utf16le(u"\uFEFFAGE-SECRET-KEY-1QYQS" + std::u16string(1, 0)), "AGE-SECRET-KEY-1QYQS"},
        {"UTF-16LE beyond ASCII", utf16le(u"\u00a0\u043a\u043b\u044e\u0447"), "\xc2\xa0\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeCredential(c.blob)) << "CredWriteW failed: " << ::GetLastError();
        EXPECT_EQ(stored(), c.want);
    }
}

TEST_F(Keychain, NoCredentialMeansNoEntry) {
    EXPECT_EQ(stored(), "");
    // A credential that exists but has an empty blob has to look the same as none at all: "" and
    // not an error.
    ASSERT_TRUE(writeCredential(""));
    EXPECT_EQ(stored(), "");
}

}  // namespace

#endif
