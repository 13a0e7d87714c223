// SPDX-License-Identifier: Apache-2.0
#if defined(__linux__)

// The Secret Service over the session bus, through libsecret. The library is opened only when
// the keychain is asked, so a run that gets its key elsewhere, or a machine without libsecret,
// pays nothing for it.

#include <dlfcn.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "platform/platform.hpp"
#include "secret/secret.hpp"

namespace platform {

namespace {

// The few GLib and libsecret declarations needed, as the C headers give them.
struct GError;
struct GList {
    void* data;
    GList* next;
    GList* prev;
};

constexpr int kServiceNone = 0;             // SECRET_SERVICE_NONE
constexpr int kSearchAll = 1 << 1;          // SECRET_SEARCH_ALL
constexpr int kSearchLoadSecrets = 1 << 3;  // SECRET_SEARCH_LOAD_SECRETS; no SECRET_SEARCH_UNLOCK

// Helm waits for us: a bus that does not answer must not hold the run for long.
constexpr auto kDeadline = std::chrono::milliseconds(2500);
// After the deadline the lookup is cancelled and given this long to wind down.
constexpr auto kGrace = std::chrono::milliseconds(500);

struct Api {
    void* (*serviceGetSync)(int flags, void* cancellable, GError** error);
    GList* (*serviceSearchSync)(void* service, const void* schema, void* attributes, int flags, void* cancellable,
                                GError** error);
    void* (*itemGetSecret)(void* item);
    const char* (*valueGet)(void* value, std::size_t* length);
    void (*valueUnref)(void* value);
    unsigned (*strHash)(const void* key);
    int (*strEqual)(const void* a, const void* b);
    void* (*hashTableNew)(unsigned (*hash)(const void*), int (*equal)(const void*, const void*));
    int (*hashTableInsert)(void* table, void* key, void* value);
    void (*hashTableUnref)(void* table);
    void (*listFree)(GList* list);
    void (*errorFree)(GError* error);
    void* (*cancellableNew)();
    void (*cancellableCancel)(void* cancellable);
    void (*objectUnref)(void* object);
    // Optional: GLib before 2.50 has no log writers.
    void (*logSetWriterFunc)(int (*writer)(int level, const void* fields, std::size_t count, void* data), void* data,
                             void (*freeData)(void*));
};

template <typename F>
bool resolve(void* library, const char* name, F& fn) {
    fn = reinterpret_cast<F>(::dlsym(library, name));
    return fn != nullptr;
}

// libsecret and the GLib it brings; never closed, as GLib cannot be unloaded.
bool loadApi(Api& api) {
    void* library = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    return resolve(library, "secret_service_get_sync", api.serviceGetSync) &&
           resolve(library, "secret_service_search_sync", api.serviceSearchSync) &&
           resolve(library, "secret_item_get_secret", api.itemGetSecret) &&
           resolve(library, "secret_value_get", api.valueGet) &&
           resolve(library, "secret_value_unref", api.valueUnref) && resolve(library, "g_str_hash", api.strHash) &&
           resolve(library, "g_str_equal", api.strEqual) && resolve(library, "g_hash_table_new", api.hashTableNew) &&
           resolve(library, "g_hash_table_insert", api.hashTableInsert) &&
           resolve(library, "g_hash_table_unref", api.hashTableUnref) && resolve(library, "g_list_free", api.listFree) &&
           resolve(library, "g_error_free", api.errorFree) &&
           resolve(library, "g_cancellable_new", api.cancellableNew) &&
           resolve(library, "g_cancellable_cancel", api.cancellableCancel) &&
           resolve(library, "g_object_unref", api.objectUnref) &&
           (resolve(library, "g_log_set_writer_func", api.logSetWriterFunc) || true);
}

// Standard error carries the program's own messages alone, byte for byte: whatever GLib or
// libsecret would log there is dropped. GLib takes a writer once per process.
int dropLogRecord(int, const void*, std::size_t, void*) {
    return 1;  // G_LOG_WRITER_HANDLED
}

void silenceGlibLog(const Api& api) {
    static std::once_flag once;
    if (api.logSetWriterFunc != nullptr) {
        std::call_once(once, [&api] { api.logSetWriterFunc(dropLogRecord, nullptr, nullptr); });
    }
}

// Where GIO would find the session bus without starting one: the address variable, or the
// socket that a user session keeps in the runtime folder. GIO's last resort, autolaunching a bus
// through X11, is no thing for a post-renderer to do, so without either there is no keychain.
bool sessionBusKnown() {
    if (!getEnv("DBUS_SESSION_BUS_ADDRESS").empty()) return true;
    const std::string runtime = getEnv("XDG_RUNTIME_DIR");
    if (runtime.empty()) return false;
    struct stat st {};
    return ::stat((runtime + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// One lookup, shared by the caller and the thread that runs it: the caller may stop waiting,
// and whichever lets go last frees it.
struct Lookup {
    Api api;
    void* cancellable;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::string secret;

    Lookup(const Api& a, void* c) : api(a), cancellable(c) {}
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;
    ~Lookup() {
        secret::wipe(secret.data(), secret.size());
        api.objectUnref(cancellable);
    }
};

// The first unlocked item with the entry's attributes. Locked items come back without their
// secret, since the search never unlocks (which could prompt): they count as absent.
void search(Lookup& lookup) {
    const Api& api = lookup.api;
    GError* error = nullptr;
    void* service = api.serviceGetSync(kServiceNone, lookup.cancellable, &error);
    GList* items = nullptr;
    if (service != nullptr) {
        void* attributes = api.hashTableNew(api.strHash, api.strEqual);
        api.hashTableInsert(attributes, const_cast<char*>("service"), const_cast<char*>("vintharrow"));
        api.hashTableInsert(attributes, const_cast<char*>("username"), const_cast<char*>("age-private-key"));
        items = api.serviceSearchSync(service, nullptr, attributes, kSearchAll | kSearchLoadSecrets,
                                      lookup.cancellable, &error);
        api.hashTableUnref(attributes);
    }
    if (error != nullptr) api.errorFree(error);

    {
        std::lock_guard<std::mutex> hold(lookup.mutex);
        for (GList* l = items; l != nullptr && lookup.secret.empty(); l = l->next) {
            void* value = api.itemGetSecret(l->data);
            if (value == nullptr) continue;
            std::size_t length = 0;
            const char* bytes = api.valueGet(value, &length);
            try {
                if (bytes != nullptr) lookup.secret.assign(bytes, length);
            } catch (const std::bad_alloc&) {
                // No memory for a copy: no entry.
            }
            api.valueUnref(value);
        }
    }
    for (GList* l = items; l != nullptr; l = l->next) api.objectUnref(l->data);
    api.listFree(items);
    if (service != nullptr) api.objectUnref(service);

    // Done only once everything is let go, so that the caller's wait bounds all of it.
    std::lock_guard<std::mutex> hold(lookup.mutex);
    lookup.done = true;
    lookup.finished.notify_all();
}

}  // namespace

std::string keychainKey() {
    if (!sessionBusKnown()) return {};
    Api api{};
    if (!loadApi(api)) return {};
    silenceGlibLog(api);

    auto lookup = std::make_shared<Lookup>(api, api.cancellableNew());
    std::thread worker;
    try {
        worker = std::thread([lookup] { search(*lookup); });
    } catch (const std::system_error&) {
        return {};
    }

    std::unique_lock<std::mutex> hold(lookup->mutex);
    bool done = lookup->finished.wait_for(hold, kDeadline, [&] { return lookup->done; });
    if (!done) {
        hold.unlock();
        api.cancellableCancel(lookup->cancellable);
        hold.lock();
        done = lookup->finished.wait_for(hold, kGrace, [&] { return lookup->done; });
    }
    hold.unlock();
    // A lookup that ignores its cancellation is left behind; it holds its own share of the state.
    if (!done) {
        worker.detach();
        return {};
    }
    worker.join();
    return lookup->secret;  // a copy: the shared state wipes its own when freed
}

}  // namespace platform

#endif
