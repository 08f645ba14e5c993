#pragma once

#include "emu/axi_iic_core.hpp"
#include "emu/bmc_model.hpp"
#include "emu/card_file.hpp"
#include "emu/dov_controller.hpp"
#include "emu/outgoing_states.hpp"
#include "emu/gt_model.hpp"
#include "emu/pin_responder.hpp"
#include "emu/qspi_flash_model.hpp"
#include "emu/register_block.hpp"
#include "emu/sff8636_module.hpp"
#include "emu/stream_machines.hpp"
#include "service/hal/driver_calls.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace vq::emu {

// What a new card leaves the factory with.
struct FactorySettings {
    // The card's MAC addresses, and so its serial, derive from this; unset, from the card file's name,
    // so that a card keeps its serial when its file is made again and two cards of one folder differ.
    std::optional<std::uint64_t> serial_seed;
    // The QSPI flash's size: 16, 32, 64, 128 or 256 MiB.
    std::uint64_t qspi_flash_size = N25qFlash::default_size;
};

// One emulated card: its file, and the models that answer the driver's requests for it.
//
// The models of the card's parts plug in here: register models (the BMC link, the QSPI core and its
// flash, the transceivers, the stream machines) join the register block; cores behind mapped windows
// (the AXI IIC cores with their QSFP modules) are attached by BAR offset; the DOV controller at the far
// end of port 0 works on the descriptor windows of the same file.
class EmulatedCard : public std::enable_shared_from_this<EmulatedCard> {
public:
    // A new card with the factory state of a fresh card; replaces any file at `path`.
    static std::unique_ptr<EmulatedCard> create(const std::filesystem::path& path,
                                                const FactorySettings& settings = {});
    // The same card, made to appear under `path` only once whole: under another name
    // (CardFile::create_unfinished) it gets its factory state and then what `finish` adds, and is written
    // to disk; publish() then gives it its name. For a folder that other processes may look into
    // meanwhile, and for a set of cards that must all be whole before any of them appears.
    static std::unique_ptr<EmulatedCard> create_unpublished(const std::filesystem::path& path,
                                                            const std::function<void(EmulatedCard&)>& finish);
    // Gives a card from create_unpublished its name.
    void publish();
    // A card file that exists already (made by create, in this process or another). A file too short for
    // a card, one whose flash no factory wrote, or no regular file, throws NotACardError.
    static std::unique_ptr<EmulatedCard> open(const std::filesystem::path& path);

    EmulatedCard(const EmulatedCard&) = delete;
    EmulatedCard& operator=(const EmulatedCard&) = delete;
    ~EmulatedCard();

    // A driver request made on `fd`, a descriptor of this card's device node: 0 or a negative errno.
    int handle_ioctl(int fd, unsigned long request, void* argument);
    // The core behind the window at BAR `offset`, or none. It holds the card, whose file it works on, so
    // a card forgotten by the emulator stays alive while a window of it is mapped. Only for a card that
    // a std::shared_ptr owns.
    std::shared_ptr<hal::ActiveWindow> active_window(std::int64_t offset, std::uint64_t length);
    void attach_window(std::int64_t offset, std::shared_ptr<hal::ActiveWindow> core);

    RegisterBlock& registers() noexcept { return register_block; }
    PinResponder& pins() noexcept { return pin_responder; }
    // QSFP cage 0 or 1: the AXI IIC core behind its window and the module on its bus.
    AxiIicCore& iic_core(unsigned cage) { return *iic_cores.at(cage); }
    Sff8636Module& qsfp_module(unsigned cage) { return *qsfp_modules.at(cage); }
    StreamMachines& stream_machines() noexcept { return streams; }
    OutgoingStates& outgoing_states() noexcept { return outgoing; }
    DovController& dov_controller() noexcept { return dov; }
    const CardFile& file() const noexcept { return card_file; }
    const std::filesystem::path& path() const noexcept { return card_file.path(); }
    BmcModel& bmc() noexcept { return bmc_model; }
    QspiFlashModel& qspi() noexcept { return qspi_model; }
    GtModel& gt() noexcept { return gt_model; }

    // Virtual time each register request takes (when virtual time is on).
    void set_request_cost(std::chrono::nanoseconds cost) noexcept { request_cost = cost; }

private:
    explicit EmulatedCard(CardFile file);
    // Writes the factory state of the card `path` into `file` (which may not have that name yet).
    static std::unique_ptr<EmulatedCard> made_in(CardFile file, const std::filesystem::path& path,
                                                 const FactorySettings& settings);

    CardFile card_file;
    // The name that publish() gives the file, while it has another.
    std::filesystem::path unpublished_name;
    RegisterBlock register_block;
    PinResponder pin_responder;
    BmcModel bmc_model;
    QspiFlashModel qspi_model;
    StreamMachines streams;
    OutgoingStates outgoing;
    DovController dov;
    GtModel gt_model;
    std::chrono::nanoseconds request_cost{1000};

    std::mutex windows_mutex;
    std::map<std::int64_t, std::shared_ptr<hal::ActiveWindow>> windows;

    std::array<std::shared_ptr<Sff8636Module>, 2> qsfp_modules;
    std::array<std::shared_ptr<AxiIicCore>, 2> iic_cores;
};

}  // namespace vq::emu
