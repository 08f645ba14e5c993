/*
 * Builds an emulated card on top of one card file and answers driver requests for it. Each model
 * is given its own region of the file, so a card's state lives in the file and a later open picks
 * it up again. Creating writes factory state first and then constructs the models; opening checks
 * for that state instead. Register requests go through the register block to the models joined to
 * it, pin requests go to the pin responder, and mapped windows are found by their offset.
 */
#include "emu/emulated_card.hpp"

#include "emu/card_layout.hpp"
#include "emu/emulator.hpp"

#include <cerrno>
#include <cstring>

namespace vq::emu {
namespace {

// The driver's request codes: ioctl type 0x51 with 16-byte arguments.
constexpr unsigned long read_register_request = 0x80105105;
constexpr unsigned long write_register_request = 0x40105106;
constexpr unsigned long pin_buffers_request = 0xC010510C;

// The register request argument: card address, then the value.
struct RegisterArgument {
    std::uint64_t address;
    std::uint64_t value;
};

// A seed from the card file's name (FNV-1a), the same in every run.
std::uint64_t name_seed(const std::filesystem::path& path) {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    // Only the last path component counts, so moving the file to another folder keeps its seed.
    // The cast matters for bytes above 0x7F: a signed char would be sign-extended and change the
    // upper bits of the hash, giving other seeds on platforms with unsigned char.
    for (const char c : path.filename().string()) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
    return hash;
}

}  // namespace

std::unique_ptr<EmulatedCard> EmulatedCard::create(const std::filesystem::path& path,
                                                   const FactorySettings& settings) {
    return made_in(CardFile::create(path), path, settings);
}

// The seed comes from the final `path`, not from the unfinished name the file bears meanwhile, so
// the card gets the same serial as one made by create. `finish` must run before write_out, or its
// additions would not be part of what is written to disk.
std::unique_ptr<EmulatedCard> EmulatedCard::create_unpublished(const std::filesystem::path& path,
                                                               const std::function<void(EmulatedCard&)>& finish) {
    auto card = made_in(CardFile::create_unfinished(path), path, {});
    if (finish) finish(*card);
    card->card_file.write_out();
    card->unpublished_name = path;
    return card;
}

// Does nothing for a card that has its name already. The pending name is cleared last, so it is
// still kept if the file's publish throws.
void EmulatedCard::publish() {
    if (unpublished_name.empty()) return;
    card_file.publish(unpublished_name);
    unpublished_name.clear();
}

// The BMC and QSPI state goes in before the constructor hands those regions to their models. The
// QSFP modules come after it, because restore_factory is called on objects that only the
// constructor makes.
std::unique_ptr<EmulatedCard> EmulatedCard::made_in(CardFile file, const std::filesystem::path& path,
                                                    const FactorySettings& settings) {
    BmcModel::write_factory_state(file.region(layout::bmc_flash_offset, layout::bmc_flash_size),
                                  settings.serial_seed.value_or(name_seed(path)));
    N25qFlash::write_factory_state(file.region(layout::qspi_state_offset, layout::qspi_state_size),
                                   settings.qspi_flash_size);
    auto card = std::unique_ptr<EmulatedCard>(new EmulatedCard(std::move(file)));
    for (unsigned cage = 0; cage < card->qsfp_modules.size(); ++cage) card->qsfp_modules[cage]->restore_factory(cage);
    return card;
}

std::unique_ptr<EmulatedCard> EmulatedCard::open(const std::filesystem::path& path) {
    CardFile file = CardFile::open(path);
    // The file of a making cut short before the file under this name was written whole.
    if (!N25qFlash::has_factory_identification(file.region(layout::qspi_state_offset, layout::qspi_state_size))) {
        throw NotACardError(path, "its flash holds no identification that a card's factory writes");
    }
    return std::unique_ptr<EmulatedCard>(new EmulatedCard(std::move(file)));
}

// Members are initialised in the order the class declares them, so card_file has to stay ahead of
// the models that take regions of it, and streams ahead of dov.
EmulatedCard::EmulatedCard(CardFile file)
    : card_file(std::move(file)),
      register_block(card_file.region(layout::register_block_offset, layout::register_block_size)),
      pin_responder(card_file.region(layout::state_header_offset, layout::state_header_size),
                    card_file.region(layout::pin_table_offset, layout::pin_table_size), card_file.descriptor()),
      bmc_model(card_file.region(layout::bmc_flash_offset, layout::bmc_flash_size)),
      qspi_model(card_file.region(layout::qspi_state_offset, layout::qspi_state_size),
                 card_file.region(layout::qspi_primary_offset, layout::qspi_image_capacity),
                 card_file.region(layout::qspi_failsafe_offset, layout::qspi_image_capacity), bmc_model),
      streams(card_file, register_block, pin_responder),
      outgoing(card_file, register_block),
      dov(card_file, pin_responder, streams) {
    register_block.add_model(bmc_model);
    register_block.add_model(qspi_model);
    register_block.add_model(gt_model);
    for (unsigned cage = 0; cage < qsfp_modules.size(); ++cage) {
        // Each cage has its own slice of the file: cage 0 starts at qsfp_memory_offset, cage 1 one
        // stride later. The module must exist before the core that takes it as its bus partner.
        qsfp_modules[cage] = std::make_shared<Sff8636Module>(card_file.region(
            layout::qsfp_memory_offset + cage * layout::qsfp_module_stride, Sff8636Module::memory_size));
        iic_cores[cage] = std::make_shared<AxiIicCore>(qsfp_modules[cage]);
        attach_window(static_cast<std::int64_t>(layout::iic_window_offsets[cage]), iic_cores[cage]);
    }
    register_block.add_model(streams);
    register_block.add_model(outgoing);
    // A command that takes up port 0 anew ends the outgoing ring it ran: an answer the service left
    // there without a ring would never reach the far end.
    streams.before_outgoing_command([this](std::uint32_t first, std::uint32_t last) {
        // Both ends of the range count: a command for ports 0 to 3 triggers the check, one for
        // ports 1 to 3 does not.
        if (first <= DovController::management_port && DovController::management_port <= last) {
            dov.check_unrung_answer();
        }
    });
}

EmulatedCard::~EmulatedCard() = default;

int EmulatedCard::handle_ioctl(int fd, unsigned long request, void* argument) {
    switch (request) {
        case read_register_request:
        case write_register_request: {
            RegisterArgument raw{};
            std::memcpy(&raw, argument, sizeof raw);
            const int result = request == read_register_request ? register_block.read_request(raw.address, raw.value)
                                                                : register_block.write_request(raw.address, raw.value);
            // The caller's argument is changed only by a read that succeeded; after an error it
            // still holds what the caller put there.
            if (request == read_register_request && result == 0) std::memcpy(argument, &raw, sizeof raw);
            // Failed register requests take time too, while pin requests are not charged here.
            Emulator::instance().advance_time(request_cost);
            return result;
        }
        case pin_buffers_request:
            return pin_responder.answer(fd, argument);
        default:
            return -ENOTTY;
    }
}

void EmulatedCard::attach_window(std::int64_t offset, std::shared_ptr<hal::ActiveWindow> core) {
    std::lock_guard lock(windows_mutex);
    windows[offset] = std::move(core);
}

// Only the exact offset of an attached window matches; an offset inside a window gives null, and
// the length is not looked at. The result shares ownership of the card while pointing at the core.
std::shared_ptr<hal::ActiveWindow> EmulatedCard::active_window(std::int64_t offset, std::uint64_t) {
    std::lock_guard lock(windows_mutex);
    const auto found = windows.find(offset);
    if (found == windows.end()) return nullptr;
    // The core works on the card file's memory: whoever maps the window holds the card with it.
    return std::shared_ptr<hal::ActiveWindow>(shared_from_this(), found->second.get());
}

}  // namespace vq::emu
