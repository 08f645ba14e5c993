#include "service/base/symbol_names.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

namespace vq {
namespace {

using Header = Elf64_Ehdr;
using Section = Elf64_Shdr;
using Symbol = Elf64_Sym;

// The service runs on 64-bit Linux only: the files it loads are all 64-bit ELF.
static_assert(sizeof(void*) == 8);
// Symbols are read this many at a time: 48 KiB, whatever the size of the table.
constexpr std::size_t symbols_per_read = 2048;
// A name is read in pieces of this size, and cut at the longest: the name of a function of a deep
// template runs to kilobytes, but a log line has no use for more.
constexpr std::size_t name_piece = 512;
constexpr std::size_t longest_name = std::size_t{16} << 10;

// A file opened for reading, closed with its owner.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const char* path) : descriptor_(::open(path, O_RDONLY | O_CLOEXEC)) {}
    ~ReadOnlyFile() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    bool is_open() const { return descriptor_ >= 0; }

    // Up to `size` bytes from `offset`: fewer at the end of the file or on an error.
    std::size_t read_at(void* into, std::size_t size, std::uint64_t offset) const {
        auto* bytes = static_cast<char*>(into);
        std::size_t done = 0;
        while (done < size) {
            const ssize_t got = ::pread(descriptor_, bytes + done, size - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        return done;
    }

    template <class Record>
    bool read_whole(Record& into, std::uint64_t offset) const {
        return read_at(&into, sizeof into, offset) == sizeof into;
    }

private:
    int descriptor_;
};

struct SymbolTable {
    Section symbols;
    Section names;
};

// The file's full symbol table, which has the functions that are local to a translation unit too, or
// where it was stripped its dynamic one.
std::optional<SymbolTable> find_symbol_table(const ReadOnlyFile& file) {
    Header header{};
    if (!file.read_whole(header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Section) || header.e_shnum == 0) {
        return std::nullopt;
    }
    std::vector<Section> sections(header.e_shnum);
    const std::size_t bytes = sections.size() * sizeof(Section);
    if (file.read_at(sections.data(), bytes, header.e_shoff) != bytes) return std::nullopt;
    for (const std::uint32_t type : {std::uint32_t{SHT_SYMTAB}, std::uint32_t{SHT_DYNSYM}}) {
        for (const Section& table : sections) {
            if (table.sh_type == type && table.sh_entsize == sizeof(Symbol) && table.sh_link < sections.size() &&
                sections[table.sh_link].sh_type == SHT_STRTAB) {
                return SymbolTable{table, sections[table.sh_link]};
            }
        }
    }
    return std::nullopt;
}

std::string demangled(const char* name) {
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                              &std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

std::string read_name(const ReadOnlyFile& file, const Section& names, std::uint64_t offset) {
    std::string name;
    char piece[name_piece];
    while (name.size() < longest_name && offset + name.size() < names.sh_size) {
        const std::uint64_t at = offset + name.size();
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof piece, names.sh_size - at));
        const std::size_t got = file.read_at(piece, wanted, names.sh_offset + at);
        const auto* end = static_cast<const char*>(std::memchr(piece, '\0', got));
        name.append(piece, end != nullptr ? static_cast<std::size_t>(end - piece) : got);
        if (end != nullptr || got < wanted) break;
    }
    return name;
}

// An address to name in one file: where the file's symbols place it, and the symbol's name once found.
struct Wanted {
    std::size_t index;
    std::uintptr_t file_address;
    std::optional<std::uint64_t> name_offset;
};

bool holds(const Symbol& symbol, std::uintptr_t address) {
    const unsigned type = ELF64_ST_TYPE(symbol.st_info);
    return (type == STT_FUNC || type == STT_GNU_IFUNC) && symbol.st_shndx != SHN_UNDEF &&
           address >= symbol.st_value && address - symbol.st_value < symbol.st_size;
}

// One pass over the file's symbols for all the addresses that it holds.
void name_in_file(const char* path, std::vector<Wanted>& wanted, std::vector<CodeName>& named) {
    const ReadOnlyFile file(path);
    if (!file.is_open()) return;
    const auto table = find_symbol_table(file);
    if (!table) return;
    const std::uint64_t count = table->symbols.sh_size / sizeof(Symbol);
    std::vector<Symbol> piece(symbols_per_read);
    std::size_t unnamed = wanted.size();
    for (std::uint64_t first = 0; first < count && unnamed > 0;) {
        const auto asked = static_cast<std::size_t>(std::min<std::uint64_t>(symbols_per_read, count - first));
        const std::size_t got =
            file.read_at(piece.data(), asked * sizeof(Symbol), table->symbols.sh_offset + first * sizeof(Symbol)) /
            sizeof(Symbol);
        for (const Symbol& symbol : std::span(piece).first(got)) {
            for (Wanted& one : wanted) {
                if (!one.name_offset && holds(symbol, one.file_address)) {
                    one.name_offset = symbol.st_name;
                    --unnamed;
                }
            }
        }
        if (got < asked) break;
        first += got;
    }
    for (const Wanted& one : wanted) {
        if (!one.name_offset) continue;
        if (const std::string name = read_name(file, table->names, *one.name_offset); !name.empty()) {
            named[one.index].function = demangled(name.c_str());
        }
    }
}

}  // namespace

std::vector<CodeName> name_code_addresses(std::span<const void* const> addresses) {
    std::vector<CodeName> named(addresses.size());
    // The files to read, each with the addresses that it holds. The program is read through its link in
    // /proc, whatever path it was started by.
    std::map<std::string, std::vector<Wanted>> by_file;
    for (std::size_t index = 0; index < addresses.size(); ++index) {
        Dl_info info{};
        link_map* object = nullptr;
        if (addresses[index] == nullptr ||
            ::dladdr1(addresses[index], &info, reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP) == 0 ||
            object == nullptr) {
            continue;
        }
        if (info.dli_fname != nullptr) named[index].object = std::filesystem::path(info.dli_fname).filename().string();
        // The loader's answer, from the dynamic symbols alone: it stands where the file cannot be read
        // (the kernel's virtual library has no file).
        if (info.dli_sname != nullptr) named[index].function = demangled(info.dli_sname);
        const bool program = object->l_name == nullptr || object->l_name[0] == '\0';
        by_file[program ? "/proc/self/exe" : object->l_name].push_back(
            Wanted{index, reinterpret_cast<std::uintptr_t>(addresses[index]) - object->l_addr, std::nullopt});
    }
    for (auto& [path, wanted] : by_file) name_in_file(path.c_str(), wanted, named);
    return named;
}

}  // namespace vq
