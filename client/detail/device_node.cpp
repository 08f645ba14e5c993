#include "client/detail/device_node.hpp"

#include "service/hal/driver_calls.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vq::stream::detail {
namespace {

constexpr char emulation_variable[] = "VELNA_EMULATION_DIR";
constexpr char emulation_module[] = "libvelna-emulation.so";

bool lies_in(const std::filesystem::path& node, const std::filesystem::path& directory) {
    const std::filesystem::path parent = node.has_parent_path() ? node.parent_path() : ".";
    std::error_code error;
    return std::filesystem::equivalent(parent, directory, error);
}

// The module is taken from the library's own folder, never from a search path.
std::filesystem::path emulation_module_path() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&prepare_device_node), &info) == 0 || info.dli_fname == nullptr) {
        throw std::runtime_error("Could not load the card emulator: the library's own folder is unknown");
    }
    return std::filesystem::path(info.dli_fname).parent_path() / emulation_module;
}

hal::EmulationAttach load_emulator() {
    static std::once_flag loaded;
    static hal::EmulationAttach attach = nullptr;
    static std::string failure;
    std::call_once(loaded, [] {
        const std::filesystem::path module_path = emulation_module_path();
        // Never closed: the driver table points into it for the rest of the process.
        void* module = ::dlopen(module_path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            failure = ::dlerror();
            return;
        }
        attach = reinterpret_cast<hal::EmulationAttach>(::dlsym(module, hal::emulation_attach_symbol));
        if (attach == nullptr) failure = module_path.string() + " has no " + hal::emulation_attach_symbol;
    });
    if (attach == nullptr) throw std::runtime_error("Could not load the card emulator: " + failure);
    return attach;
}

}  // namespace

// secure_getenv: a set-user-ID program never takes the folder from its caller.
std::optional<std::filesystem::path> emulation_directory() {
    const char* directory = ::secure_getenv(emulation_variable);
    if (directory == nullptr || *directory == '\0') return std::nullopt;
    return std::filesystem::path(directory);
}

std::filesystem::path device_node_path(std::uint64_t device_index) {
    const std::string name = "velna" + std::to_string(device_index);
    if (const auto directory = emulation_directory()) return *directory / name;
    return std::filesystem::path("/dev") / name;
}

void prepare_device_node(const std::filesystem::path& node) {
    const auto directory = emulation_directory();
    if (!directory || !lies_in(node, *directory)) return;
    hal::DriverCalls calls{};
    // A file that is no card is left to the open, which reports it.
    if (load_emulator()(node.c_str(), &calls) != 0) return;
    // The emulator's table answers for every card it knows and passes other descriptors to the system,
    // so it is put in place once, before the first request on an emulated card.
    static std::once_flag installed;
    std::call_once(installed, [&] { hal::install_driver_calls(calls); });
}

}  // namespace vq::stream::detail
