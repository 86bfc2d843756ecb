// libcurl loaded on the first transfer.  How each function is bound keeps
// what linking libcurl gave: a reference to curl_easy_perform@CURL_OPENSSL_4
// (say) binds to the first definition in the process's global scope that
// carries that version or no version at all.  So a program that defines a
// libcurl function itself (zavo-apikey defines curl_easy_perform to learn how
// the library's transfers ended) still sees the library's calls, while a
// libcurl of another flavour that the process also holds (versioned as
// CURL_GNUTLS_3, say) is never mixed in.
#include "curl_loader.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <syslog.h>

#include <atomic>
#include <cstdint>

#include "cancel_points.h"
#include "cloudservice_log.h"

namespace {

constexpr char kLogSource[] = "curl_loader";

CurlFunctions loaded;
std::atomic<bool> ready{false};
pthread_mutex_t load_lock = PTHREAD_MUTEX_INITIALIZER;

// An address from an object's dynamic section: the loader has already
// added the object's base on most targets, not on those whose dynamic
// section is read-only.
const void *DynamicAddress(const link_map *map, const ElfW(Dyn) * entry)
{
    uintptr_t value = entry->d_un.d_ptr;
    if (value < map->l_addr)
        value += map->l_addr;
    // The dynamic section holds its addresses as integers.
    return reinterpret_cast<const void *>(value);  // NOLINT(performance-no-int-to-ptr)
}

// Whether the definition at address carries no symbol version (an object
// without version information, or a symbol of the base version), as a
// program's own definitions do.
bool IsUnversioned(void *address)
{
    Dl_info info;
    void *map_info = nullptr;
    void *symbol_info = nullptr;
    if (dladdr1(address, &info, &map_info, RTLD_DL_LINKMAP) == 0 ||
        dladdr1(address, &info, &symbol_info, RTLD_DL_SYMENT) == 0 || map_info == nullptr ||
        symbol_info == nullptr)
        return false;
    const auto *map = static_cast<const link_map *>(map_info);
    const auto *symbol = static_cast<const ElfW(Sym) *>(symbol_info);
    const ElfW(Sym) *symbols = nullptr;
    const ElfW(Half) *versions = nullptr;
    for (const ElfW(Dyn) *entry = map->l_ld; entry->d_tag != DT_NULL; entry++) {
        if (entry->d_tag == DT_SYMTAB)
            symbols = static_cast<const ElfW(Sym) *>(DynamicAddress(map, entry));
        else if (entry->d_tag == DT_VERSYM)
            versions = static_cast<const ElfW(Half) *>(DynamicAddress(map, entry));
    }
    if (symbols == nullptr || symbol < symbols)
        return false;
    if (versions == nullptr)
        return true;
    ElfW(Half) index = versions[symbol - symbols] & 0x7fff;
    return index == VER_NDX_LOCAL || index == VER_NDX_GLOBAL;
}

// The function `name` as a versioned reference to it would bind: libcurl's
// own, unless the global scope holds an unversioned definition first.
// False (dlerror() says why) when libcurl has no such function of the
// build's version.
template <typename F>
bool Bind(void *handle, const char *name, F *function)
{
    void *own = dlvsym(handle, name, ZAVO_CURL_VERSION);
    if (own == nullptr)
        return false;
    void *first = dlsym(RTLD_DEFAULT, name);
    void *chosen = first != nullptr && first != own && IsUnversioned(first) ? first : own;
    *function = reinterpret_cast<F>(chosen);
    return true;
}

bool BindAll(void *handle, CurlFunctions *f)
{
    return Bind(handle, "curl_easy_init", &f->easy_init) &&
           Bind(handle, "curl_easy_cleanup", &f->easy_cleanup) &&
           Bind(handle, "curl_easy_setopt", &f->easy_setopt) &&
           Bind(handle, "curl_easy_perform", &f->easy_perform) &&
           Bind(handle, "curl_easy_getinfo", &f->easy_getinfo) &&
           Bind(handle, "curl_easy_escape", &f->easy_escape) &&
           Bind(handle, "curl_free", &f->free) &&
           Bind(handle, "curl_slist_append", &f->slist_append) &&
           Bind(handle, "curl_slist_free_all", &f->slist_free_all);
}

}  // namespace

const CurlFunctions *LoadCurl(CurlLoadFailure failure)
{
    if (ready.load(std::memory_order_acquire))
        return &loaded;
    // Opening and mapping the files must not be where a cancel acts: the
    // loader's own state would be left half-made.
    CancelHeld cancel;
    (void)pthread_mutex_lock(&load_lock);
    if (!ready.load(std::memory_order_relaxed)) {
        // A libcurl the process already holds is the one returned.  Local:
        // the process's own lookups never find what the library brought in.
        // Never closed, also when its functions do not fit: a libcurl
        // mapped by someone else stays theirs, and unmapping one whose
        // dependencies have set themselves up is not safe.
        void *handle = dlopen(ZAVO_CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
        CurlFunctions f = {};
        if (handle != nullptr && BindAll(handle, &f)) {
            loaded = f;
            ready.store(true, std::memory_order_release);
        } else if (failure == CurlLoadFailure::Logged) {
            const char *why = dlerror();
            CS_LOG(LOG_ERR, "cannot load libcurl: %s", why != nullptr ? why : ZAVO_CURL_SONAME);
        }
    }
    (void)pthread_mutex_unlock(&load_lock);
    return ready.load(std::memory_order_acquire) ? &loaded : nullptr;
}

const CurlFunctions &Curl()
{
    return loaded;
}
