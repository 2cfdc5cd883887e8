// Directory plug-ins: every loadable file of some directories, and symbol collection over them.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "riv5int/support.h"

// Loads the shared objects found in a list of directories and looks symbols up across them.
// Opening fills h->files with a null-terminated array of heap handles; both getters walk it
// through collect and return arrays that the caller releases with the matching free function. The
// addresses in those arrays belong to the loaded objects, so they may be used only until
// riv5int_close_plugin_dirs unloads them.
struct plugin_file_handle {
    void *dl;
};

namespace {

void set_error(struct errinfo *ep, long code, const char *msg)
{
    if (ep == nullptr)
        return;
    // Frees the previous message, so ep->msg must be null or a heap pointer on entry. If strdup
    // fails, code is still set and msg is null.
    riv5int_clear_error(ep);
    ep->code = code;
    ep->msg = strdup(msg);
}

bool wanted(const std::string &name, const char *const *filebases)
{
    // The leading dot rules out "." and ".." along with hidden files.
    if (name.empty() || name[0] == '.')
        return false;
    // A null list accepts every remaining name, whereas an empty list accepts none. The base "foo"
    // matches exactly "foo.so".
    if (filebases == nullptr)
        return true;
    for (const char *const *b = filebases; *b != nullptr; b++)
        if (name == std::string(*b) + ".so")
            return true;
    return false;
}

// Keeps load order and skips objects that lack the symbol, so finding nothing is still success.
// conv turns dlsym's untyped pointer into the type wanted.
template <typename T>
long collect(struct plugin_dir_handle *h, const char *symname, T ***ptrs, struct errinfo *ep,
             T *(*conv)(void *))
{
    if (ptrs == nullptr || symname == nullptr)
        return EINVAL;
    *ptrs = nullptr;
    std::vector<T *> found;
    // The vector can throw, and no exception may escape through the extern "C" callers.
    try {
        if (h != nullptr && h->files != nullptr)
            for (struct plugin_file_handle **f = h->files; *f != nullptr; f++) {
                void *sym = dlsym((*f)->dl, symname);
                if (sym != nullptr)
                    found.push_back(conv(sym));
            }
    } catch (...) {
        set_error(ep, ENOMEM, "out of memory");
        return ENOMEM;
    }
    // The extra zeroed slot ends the list, so no matches give an array holding just a null.
    auto **list = static_cast<T **>(calloc(found.size() + 1, sizeof(T *)));
    if (list == nullptr) {
        set_error(ep, ENOMEM, "out of memory");
        return ENOMEM;
    }
    for (size_t i = 0; i < found.size(); i++)
        list[i] = found[i];
    *ptrs = list;
    return 0;
}

void *as_data(void *p) { return p; }

using fnptr = void (*)(void);
using fnptr_holder = void(void);

}  // namespace

extern "C" {

void riv5int_clear_error(struct errinfo *ep)
{
    if (ep == nullptr)
        return;
    free(ep->msg);
    ep->msg = nullptr;
    ep->code = 0;
}

// Missing directories and files that do not load are passed over, so success can mean an empty
// list. When memory runs out, h->files stays null.
long riv5int_open_plugin_dirs(const char *const *dirnames, const char *const *filebases,
                              struct plugin_dir_handle *h, struct errinfo *ep)
{
    if (h == nullptr)
        return EINVAL;
    h->files = nullptr;
    std::vector<struct plugin_file_handle *> files;
    // A failed allocation closes what was opened; so does a container's std::bad_alloc.
    auto no_memory = [&]() -> long {
        for (auto *f : files) {
            dlclose(f->dl);
            free(f);
        }
        set_error(ep, ENOMEM, "out of memory");
        return ENOMEM;
    };
    try {
        for (const char *const *d = dirnames; d != nullptr && *d != nullptr; d++) {
            DIR *dir = opendir(*d);
            if (dir == nullptr)
                continue;  // a missing or unreadable directory contributes nothing
            std::vector<std::string> names;
            while (struct dirent *e = readdir(dir))
                if (wanted(e->d_name, filebases))
                    names.emplace_back(e->d_name);
            closedir(dir);
            // readdir promises no order; sorting makes the load order repeatable within a
            // directory, while directories keep the caller's order.
            std::sort(names.begin(), names.end());
            for (const std::string &n : names) {
                std::string path = std::string(*d) + "/" + n;
                struct stat st;
                if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                    continue;
                // RTLD_NOW makes an object with unresolved functions fail here, not at a later
                // call. RTLD_LOCAL keeps its symbols from resolving references in objects loaded
                // later.
                void *dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
                if (dl == nullptr)
                    continue;
                try {
                    // Room is made before the handle is allocated. At this point dl is not yet in
                    // files, so no_memory would miss it and it is closed here.
                    if (files.size() == files.capacity())
                        files.reserve(files.size() * 2 + 4);
                } catch (...) {
                    dlclose(dl);
                    throw;
                }
                auto *fh = static_cast<struct plugin_file_handle *>(malloc(sizeof(plugin_file_handle)));
                if (fh == nullptr) {
                    dlclose(dl);
                    return no_memory();
                }
                fh->dl = dl;
                files.push_back(fh);  // room was reserved: does not throw
            }
        }
        auto **list = static_cast<struct plugin_file_handle **>(
            calloc(files.size() + 1, sizeof(struct plugin_file_handle *)));
        if (list == nullptr)
            return no_memory();
        for (size_t i = 0; i < files.size(); i++)
            list[i] = files[i];
        h->files = list;
        return 0;
    } catch (...) {
        return no_memory();
    }
}

long riv5int_get_plugin_dir_data(struct plugin_dir_handle *h, const char *symname, void ***ptrs,
                                 struct errinfo *ep)
{
    return collect<void>(h, symname, ptrs, ep, as_data);
}

void riv5int_free_plugin_dir_data(void **ptrs) { free(ptrs); }

long riv5int_get_plugin_dir_func(struct plugin_dir_handle *h, const char *symname,
                                 void (***ptrs)(void), struct errinfo *ep)
{
    // T is a function type here, so T * is a function pointer. The lambda captures nothing and
    // therefore converts to the plain pointer collect expects.
    return collect<fnptr_holder>(h, symname, ptrs, ep, [](void *p) {
        return reinterpret_cast<fnptr>(p);
    });
}

void riv5int_free_plugin_dir_func(void (**ptrs)(void)) { free(reinterpret_cast<void *>(ptrs)); }

void riv5int_close_plugin_dirs(struct plugin_dir_handle *h)
{
    if (h == nullptr || h->files == nullptr)
        return;
    for (struct plugin_file_handle **f = h->files; *f != nullptr; f++) {
        dlclose((*f)->dl);
        free(*f);
    }
    free(h->files);
    // Makes a second close do nothing.
    h->files = nullptr;
}

}  // extern "C"
