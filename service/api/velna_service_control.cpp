// The control, cluster and update operations of the service object.

#include "service/api/card_access.hpp"
#include "service/api/velna_service_api.hpp"
#include "service/hal/bitfile_error.hpp"
#include "service/hal/flash/flash_programmer.hpp"
#include "service/hal/flash_info.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vq {
namespace {

// What a walk over all cards had done when it ended early: "<activity> done on VELNA-a; left
// untouched: VELNA-b, VELNA-c". The card that failed, if any, is named apart and is not counted as untouched.
std::string walk_report(const DeviceManager& devices, std::string_view activity, const std::vector<std::string>& done,
                        std::string_view failed = {}) {
    std::vector<std::string_view> untouched;
    for (VelnaDevice& device : devices.list_devices_unlocked()) {
        const std::string_view serial = device.get_serial();
        if (serial != failed && std::ranges::find(done, serial) == done.end()) untouched.push_back(serial);
    }
    const std::string done_on = done.empty() ? "no card" : fmt::format("{}", fmt::join(done, ", "));
    const std::string left = untouched.empty() ? "no card" : fmt::format("{}", fmt::join(untouched, ", "));
    return fmt::format("{} done on {}; left untouched: {}", activity, done_on, left);
}

// Whether the error of a card's own step names that card in the answer, with the cards done before it.
// A compare or an update's read-back fails with the same message on any card: without the serial the
// answer does not say which card differs, nor which cards an update has already written.
enum class CardFailure { PassesUnchanged, NamesTheCard };

// Runs `step` on every card in turn, each under its lock for `activity`. A stop, or a wait for a card
// that runs out, ends the walk before the next card: the card in progress is always finished (a flash
// is never left half written), the cards after it are not touched, and the answer says which cards
// were done and which were not. Any other error keeps its type and status; the message of a VqError
// names the card that failed only as `failure` asks (other exceptions pass unchanged).
template <class Step>
void on_every_card(const DeviceManager& devices, std::string_view activity, Step step,
                   CardFailure failure = CardFailure::PassesUnchanged) {
    std::vector<std::string> done;
    try {
        for (VelnaDevice& device : devices.list_devices(std::string(activity))) {
            try {
                step(device);
            } catch (const ServiceStoppingError&) {
                throw;
            } catch (const CardBusyError&) {
                throw;
            } catch (VqError& error) {
                if (failure == CardFailure::NamesTheCard) {
                    // A card that refused the image before its flash changed counts among those left
                    // untouched. The check before the walk refuses such an image first; the card's own
                    // refusal stays as a second guard.
                    const bool untouched = dynamic_cast<const ImageTooLargeError*>(&error) != nullptr;
                    error.message =
                        fmt::format("{}: {}; {}", device.get_serial(), error.message,
                                    walk_report(devices, activity, done, untouched ? "" : device.get_serial()));
                }
                throw;
            }
            done.emplace_back(device.get_serial());
        }
    } catch (const ServiceStoppingError&) {
        throw ServiceStoppingError(
            fmt::format("{}: {}", service_stopping_detail, walk_report(devices, activity, done)));
    } catch (const CardBusyError& error) {
        throw CardBusyError(fmt::format("{}; {}", error.message, walk_report(devices, activity, done)));
    }
}

// An FPGA image that no card could take, or that some card cannot take, is refused before the walk
// locks or touches any card, so that no card is left with another design than the others: the answer
// names no card as one that failed (only those too small for the image), and says that none was
// touched. Each card's flash was identified when the service started and is read here without its
// lock, so a card busy with another request holds up nothing. All the cards too small are named, so
// that one answer says which cards an image must suit. With no card there is nothing to refuse the
// image for.
void refuse_an_image_some_card_cannot_take(const DeviceManager& devices, std::span<const std::byte> image) {
    if (devices.get_device_count() == 0) return;
    try {
        const std::uint64_t bitstream_length = hal::check_fpga_image(image);
        std::vector<std::string> too_small;
        for (VelnaDevice& device : devices.list_devices_unlocked()) {
            const hal::FlashInfo& flash = device.get_hal().get_flash_info();
            if (bitstream_length > flash.image_capacity()) {
                too_small.push_back(fmt::format("{} ({} bytes, {})", device.get_serial(), flash.image_capacity(),
                                                hal::part_size_name(flash)));
            }
        }
        if (!too_small.empty()) {
            throw ImageTooLargeError(fmt::format("The bit stream of {} bytes does not fit in the {} of {}",
                                                 bitstream_length, too_small.size() == 1 ? "flash" : "flashes",
                                                 fmt::join(too_small, ", ")));
        }
    } catch (VqError& error) {
        error.message = fmt::format("{}; no card was touched", error.message);
        throw;
    }
}

}  // namespace

void VelnaServiceApi::pair_device(std::string, ClusterInformation information) {
    SPDLOG_INFO("Got Pairing Request to {}, ignoring...", information.name);
}

void VelnaServiceApi::unpair_device(std::string) { SPDLOG_INFO("Got UnPairing Request, ignoring..."); }

void VelnaServiceApi::reset_fpga(std::string_view serial, std::uint32_t delay_ms) {
    on_card<CardOperation::reset_fpga>(device_manager, serial,
                                       [delay_ms](VelnaDevice& device) { device.reset_fpga(false, delay_ms); });
}

void VelnaServiceApi::reset_fpga_failsafe(std::string_view serial, std::uint32_t delay_ms) {
    on_card<CardOperation::reset_fpga_failsafe>(device_manager, serial,
                                                [delay_ms](VelnaDevice& device) { device.reset_fpga(true, delay_ms); });
}

void VelnaServiceApi::sw_reset(std::string_view serial) {
    on_card<CardOperation::sw_reset>(device_manager, serial, [](VelnaDevice& device) { device.sw_reset(); });
}

// The updates visit the cards one after the other in the device map's order, each locked by the walk
// while it is handled. An FPGA image that some card cannot take ends the request before the first card.
// The first card that fails ends the request: the cards before it keep what was done to them, the ones
// after it are not touched. A stop ends it after the card in progress.

void VelnaServiceApi::update_fpga(UpdateRequest request) {
    refuse_an_image_some_card_cannot_take(device_manager, request.image);
    const auto update = [&request](VelnaDevice& device) {
        device.update_fpga(request.version, request.image, request.type, request.verify);
    };
    on_every_card(device_manager, "FPGA update", update, CardFailure::NamesTheCard);
}

void VelnaServiceApi::verify_fpga(UpdateRequest request) {
    refuse_an_image_some_card_cannot_take(device_manager, request.image);
    const auto compare = [&request](VelnaDevice& device) { device.verify_fpga(request.image, request.type); };
    on_every_card(device_manager, "FPGA verification", compare, CardFailure::NamesTheCard);
}

void VelnaServiceApi::update_pll(UpdateRequest request) {
    on_every_card(device_manager, "PLL update",
                  [&request](VelnaDevice& device) { device.update_pll(request.version, request.image); });
}

}  // namespace vq
