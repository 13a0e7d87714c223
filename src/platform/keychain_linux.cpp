// SPDX-License-Identifier: Apache-2.0
#if defined(__linux__)

// The Secret Service over the session bus, through libdbus, which links statically in every
// build: the fully static release binaries ask it too, nothing is loaded at run time, and the
// program's copy of it connects within the lookup's deadline (keychain_deadline.cpp). Each call
// waits only for what is left of that deadline, so a bus that accepts the connection and then
// stalls costs at most that; no thread is needed.

#include <dbus/dbus.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/keychain_dbus.hpp"
#include "platform/keychain_deadline.hpp"
#include "platform/platform.hpp"
#include "secret/secret.hpp"

namespace platform {

namespace keychain {

namespace {

constexpr char kService[] = "org.freedesktop.secrets";
constexpr char kServicePath[] = "/org/freedesktop/secrets";
constexpr char kServiceInterface[] = "org.freedesktop.Secret.Service";

// Helm waits for us: a bus that does not answer must not hold the run for long.
constexpr auto kDeadline = std::chrono::milliseconds(2500);

struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// A private connection is ours to close before it is let go.
struct ConnectionClose {
    void operator()(DBusConnection* c) const {
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionClose>;

// The reply, or nothing for an error reply, no answer in time or a broken connection.
Message call(DBusConnection* connection, DBusMessage* request, const Deadline& deadline) {
    const int ms = deadline.left();
    if (request == nullptr || ms == 0) return nullptr;
    // A keychain that is not running counts as absent: starting one would leave a daemon
    // behind, and its keyrings would be locked anyway.
    dbus_message_set_auto_start(request, FALSE);
    DBusError error;
    dbus_error_init(&error);
    Message reply(dbus_connection_send_with_reply_and_block(connection, request, ms, &error));
    dbus_error_free(&error);
    return reply;
}

Message methodCall(const char* path, const char* interface, const char* method) {
    return Message(dbus_message_new_method_call(kService, path, interface, method));
}

// The handshake, driven here: a call made before it is done would first flush its request
// with no time limit, and a bus that stalls after accepting the connection would hold it.
bool authenticate(DBusConnection* connection, const Deadline& deadline) {
    while (!dbus_connection_get_is_authenticated(connection)) {
        const int ms = deadline.left();
        if (ms == 0 || !dbus_connection_read_write(connection, ms)) return false;
    }
    return true;
}

// The bus wants Hello before anything else; dbus_bus_register would wait its own 25 seconds.
bool hello(DBusConnection* connection, const Deadline& deadline) {
    if (!authenticate(connection, deadline)) return false;
    Message request(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello"));
    Message reply = call(connection, request.get(), deadline);
    const char* name = nullptr;
    if (!reply || !dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        return false;
    }
    return dbus_bus_set_unique_name(connection, name) != FALSE;
}

// A session without encryption: the bus is the user's own, as libsecret's default is.
std::string openSession(DBusConnection* connection, const Deadline& deadline) {
    Message request = methodCall(kServicePath, kServiceInterface, "OpenSession");
    if (!request) return {};
    const char* algorithm = "plain";
    const char* input = "";
    DBusMessageIter args;
    DBusMessageIter variant;
    dbus_message_iter_init_append(request.get(), &args);
    if (!dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &algorithm) ||
        !dbus_message_iter_open_container(&args, DBUS_TYPE_VARIANT, DBUS_TYPE_STRING_AS_STRING, &variant)) {
        return {};
    }
    if (!dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &input)) {
        dbus_message_iter_abandon_container(&args, &variant);
        return {};
    }
    if (!dbus_message_iter_close_container(&args, &variant)) return {};

    Message reply = call(connection, request.get(), deadline);
    if (!reply || !dbus_message_has_signature(reply.get(), "vo")) return {};
    DBusMessageIter it;
    dbus_message_iter_init(reply.get(), &it);
    dbus_message_iter_next(&it);
    const char* session = nullptr;
    dbus_message_iter_get_basic(&it, &session);
    return session;
}

bool appendAttribute(DBusMessageIter* dict, const char* name, const char* value) {
    DBusMessageIter entry;
    if (!dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry)) return false;
    if (!dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &name) ||
        !dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &value)) {
        dbus_message_iter_abandon_container(dict, &entry);
        return false;
    }
    return dbus_message_iter_close_container(dict, &entry) != FALSE;
}

// The first unlocked item with the entry's attributes. The service lists locked items apart;
// they count as absent, since unlocking could prompt.
std::string firstUnlockedItem(DBusConnection* connection, const Deadline& deadline) {
    Message request = methodCall(kServicePath, kServiceInterface, "SearchItems");
    if (!request) return {};
    DBusMessageIter args;
    DBusMessageIter dict;
    dbus_message_iter_init_append(request.get(), &args);
    if (!dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{ss}", &dict)) return {};
    if (!appendAttribute(&dict, "service", "vintharrow") || !appendAttribute(&dict, "username", "age-private-key")) {
        dbus_message_iter_abandon_container(&args, &dict);
        return {};
    }
    if (!dbus_message_iter_close_container(&args, &dict)) return {};

    Message reply = call(connection, request.get(), deadline);
    if (!reply || !dbus_message_has_signature(reply.get(), "aoao")) return {};
    DBusMessageIter it;
    DBusMessageIter unlocked;
    dbus_message_iter_init(reply.get(), &it);
    dbus_message_iter_recurse(&it, &unlocked);
    if (dbus_message_iter_get_arg_type(&unlocked) != DBUS_TYPE_OBJECT_PATH) return {};
    const char* item = nullptr;
    dbus_message_iter_get_basic(&unlocked, &item);
    return item;
}

Result<secret::Bytes> getSecret(DBusConnection* connection, const std::string& item, const std::string& session,
                                const Deadline& deadline) {
    Message request = methodCall(kServicePath, kServiceInterface, "GetSecrets");
    if (!request) return secret::Bytes();
    const char* itemPath = item.c_str();
    const char* sessionPath = session.c_str();
    DBusMessageIter args;
    DBusMessageIter items;
    dbus_message_iter_init_append(request.get(), &args);
    if (!dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, DBUS_TYPE_OBJECT_PATH_AS_STRING, &items)) {
        return secret::Bytes();
    }
    if (!dbus_message_iter_append_basic(&items, DBUS_TYPE_OBJECT_PATH, &itemPath)) {
        dbus_message_iter_abandon_container(&args, &items);
        return secret::Bytes();
    }
    if (!dbus_message_iter_close_container(&args, &items) ||
        !dbus_message_iter_append_basic(&args, DBUS_TYPE_OBJECT_PATH, &sessionPath)) {
        return secret::Bytes();
    }
    Message reply = call(connection, request.get(), deadline);
    if (!reply) return secret::Bytes();
    return secretOf(reply.get(), item);
}

void closeSession(DBusConnection* connection, const std::string& session, const Deadline& deadline) {
    Message request(dbus_message_new_method_call(kService, session.c_str(), "org.freedesktop.Secret.Session", "Close"));
    (void)call(connection, request.get(), deadline);
}

bool isSocket(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::string sessionBusAddress() {
    const std::string named = getEnv("DBUS_SESSION_BUS_ADDRESS");
    if (!named.empty()) {
        // Entries are separated by ';', which inside a value is always escaped.
        std::string kept;
        std::string_view rest = named;
        while (!rest.empty()) {
            const std::size_t end = rest.find(';');
            const std::string_view entry = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (entry.substr(0, 5) != "unix:") continue;
            if (!kept.empty()) kept += ';';
            kept += entry;
        }
        return kept;
    }
    // The socket a user session keeps in its runtime folder. Nothing else: libdbus's last
    // resort, autolaunching a bus through X11, is no thing for a post-renderer to do.
    const std::string runtime = getEnv("XDG_RUNTIME_DIR");
    if (runtime.empty() || !isSocket(runtime + "/bus")) return {};
    char* escaped = dbus_address_escape_value((runtime + "/bus").c_str());
    if (escaped == nullptr) return {};
    std::string address = std::string("unix:path=") + escaped;
    dbus_free(escaped);
    return address;
}

Result<secret::Bytes> secretOf(DBusMessage* reply, std::string_view item) {
    if (!dbus_message_has_signature(reply, "a{o(oayays)}")) return secret::Bytes();
    DBusMessageIter it;
    DBusMessageIter entries;
    dbus_message_iter_init(reply, &it);
    dbus_message_iter_recurse(&it, &entries);

    bool found = false;
    bool tooLarge = false;
    secret::Bytes value;
    for (; dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&entries)) {
        DBusMessageIter entry;
        DBusMessageIter fields;
        DBusMessageIter bytes;
        dbus_message_iter_recurse(&entries, &entry);
        const char* path = nullptr;
        dbus_message_iter_get_basic(&entry, &path);
        dbus_message_iter_next(&entry);
        dbus_message_iter_recurse(&entry, &fields);  // (session, parameters, value, content type)
        dbus_message_iter_next(&fields);
        dbus_message_iter_next(&fields);
        dbus_message_iter_recurse(&fields, &bytes);
        const unsigned char* data = nullptr;
        int length = 0;
        dbus_message_iter_get_fixed_array(&bytes, &data, &length);
        const std::size_t n = length > 0 ? static_cast<std::size_t>(length) : 0;
        if (!found && item == path) {
            found = true;
            if (n > kMaxKeyFileSize) {
                tooLarge = true;
            } else if (n > 0 && std::memchr(data, '\0', n) == nullptr) {
                value = secret::Bytes::copyOf({reinterpret_cast<const char*>(data), n});
            }
        }
        // The message's own buffer: libdbus hands out a view into it, so the copy it holds
        // goes here rather than with the message.
        if (n > 0) secret::wipe(const_cast<unsigned char*>(data), n);
    }
    if (tooLarge) {
        return Error("the stored key is larger than " + std::to_string(kMaxKeyFileSize / 1024) +
                     " KiB, too large for a key");
    }
    return value;
}

Result<secret::Bytes> lookup(std::chrono::milliseconds within) {
    const std::string address = sessionBusAddress();
    if (address.empty()) return secret::Bytes();
    const Deadline deadline(within);

    DBusError error;
    dbus_error_init(&error);
    Connection connection;
    {
        const ConnectWithin bounded(deadline);
        connection.reset(dbus_connection_open_private(address.c_str(), &error));
    }
    dbus_error_free(&error);
    if (!connection) return secret::Bytes();
    dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
    if (!hello(connection.get(), deadline)) return secret::Bytes();

    const std::string session = openSession(connection.get(), deadline);
    if (session.empty()) return secret::Bytes();
    const std::string item = firstUnlockedItem(connection.get(), deadline);
    Result<secret::Bytes> key = item.empty() ? Result<secret::Bytes>(secret::Bytes())
                                             : getSecret(connection.get(), item, session, deadline);
    closeSession(connection.get(), session, deadline);
    return key;
}

}  // namespace keychain

Result<secret::Bytes> keychainKey() { return keychain::lookup(keychain::kDeadline); }

}  // namespace platform

// libdbus-1.a refers to libsystemd's sd_listen_fds and sd_is_socket for a bus daemon's socket
// activation ("systemd:" listen addresses), which a client never reaches; Debian ships
// libsystemd only as a shared library. The program's copy of the archive calls these instead
// (CMakeLists.txt). Their answer is the true one for this process: no sockets were passed to it.
extern "C" __attribute__((visibility("hidden"))) int tessermoor_sd_listen_fds(int) { return 0; }
extern "C" __attribute__((visibility("hidden"))) int tessermoor_sd_is_socket(int, int, int, int) { return 0; }

#endif
