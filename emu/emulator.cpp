#include "emu/emulator.hpp"

#include "emu/descriptor_closes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vq::emu {
namespace {

int emulated_ioctl(int fd, unsigned long request, void* argument) {
    if (const std::shared_ptr<EmulatedCard> card = Emulator::instance().find(fd)) {
        const int result = card->handle_ioctl(fd, request, argument);
        if (result < 0) {
            errno = -result;
            return -1;
        }
        return result;
    }
    return hal::system_driver_calls().ioctl(fd, request, argument);
}

std::shared_ptr<hal::ActiveWindow> emulated_active_window(int fd, std::int64_t offset, std::uint64_t length) {
    if (const std::shared_ptr<EmulatedCard> card = Emulator::instance().find(fd)) {
        return card->active_window(offset, length);
    }
    return nullptr;
}

int emulated_close(int fd) { return Emulator::instance().close(fd); }

}  // namespace

Emulator& Emulator::instance() {
    // Never destroyed: it stands in for the kernel's driver, which outlives every static of a process, and
    // a client's device handlers kept in a static close their node at exit.
    static Emulator* const emulator = new Emulator;
    return *emulator;
}

Emulator::Emulator() {
    // Every card's access log shows the sleeps between its requests.
    sleep_listener = clock.add_listener([this](VirtualClock::duration length) {
        std::shared_lock lock(mutex);
        for (const auto& card : cards) card->registers().record_sleep(length);
    });
}

void Emulator::install() {
    // A card file is mapped as the system maps it: its plain windows are shared memory of the file.
    hal::DriverCalls calls = hal::system_driver_calls();
    calls.ioctl = &emulated_ioctl;
    calls.active_window = &emulated_active_window;
    calls.close = &emulated_close;
    hal::install_driver_calls(calls);
}

void Emulator::use_virtual_time(bool on) {
    virtual_time = on;
    hal::install_clock(on ? &clock : nullptr);
}

void Emulator::advance_time(std::chrono::nanoseconds length) {
    if (virtual_time) clock.advance(length);
}

EmulatedCard& Emulator::add(std::shared_ptr<EmulatedCard> card) {
    std::unique_lock lock(mutex);
    std::erase_if(cards, [&](const auto& known) { return known->path() == card->path(); });
    card_of_descriptor.clear();
    cards.push_back(std::move(card));
    return *cards.back();
}

EmulatedCard& Emulator::create_card(const std::filesystem::path& path, const FactorySettings& settings) {
    return add(EmulatedCard::create(path, settings));
}

std::vector<EmulatedCard*> Emulator::create_whole_cards(const std::vector<std::filesystem::path>& paths,
                                                        const std::function<void(EmulatedCard&)>& finish) {
    std::vector<std::unique_ptr<EmulatedCard>> made;
    for (const auto& path : paths) made.push_back(EmulatedCard::create_unpublished(path, finish));
    std::vector<EmulatedCard*> cards;
    for (auto& card : made) {
        card->publish();
        cards.push_back(&add(std::move(card)));
    }
    return cards;
}

EmulatedCard& Emulator::open_card(const std::filesystem::path& path) { return add(EmulatedCard::open(path)); }

EmulatedCard& Emulator::attach_card(const std::filesystem::path& path) {
    {
        std::shared_lock lock(mutex);
        for (const auto& card : cards) {
            std::error_code error;
            if (std::filesystem::equivalent(card->path(), path, error)) return *card;
        }
    }
    return open_card(path);
}

void Emulator::remove_card(const std::filesystem::path& path) {
    std::unique_lock lock(mutex);
    std::erase_if(cards, [&](const auto& known) { return known->path() == path; });
    card_of_descriptor.clear();
}

void Emulator::remove_all_cards() {
    std::unique_lock lock(mutex);
    cards.clear();
    card_of_descriptor.clear();
}

std::shared_ptr<EmulatedCard> Emulator::find(int fd) {
    if (fd < 0) return nullptr;
    const auto index = static_cast<std::size_t>(fd);
    {
        std::shared_lock lock(mutex);
        if (index < card_of_descriptor.size() && card_of_descriptor[index] != nullptr) return card_of_descriptor[index];
    }
    // Looked up and remembered under the exclusive lock, which close also holds: a descriptor closed
    // and opened again on another file meanwhile cannot be remembered as the old one's card.
    std::unique_lock lock(mutex);
    struct stat status {};
    if (::fstat(fd, &status) != 0) return nullptr;
    for (const auto& card : cards) {
        if (card->file().is_same_file(status.st_dev, status.st_ino)) {
            if (index >= card_of_descriptor.size()) card_of_descriptor.resize(index + 1, nullptr);
            card_of_descriptor[index] = card;
            return card;
        }
    }
    return nullptr;
}

int Emulator::close(int fd) {
    int result = 0;
    {
        std::unique_lock lock(mutex);
        if (fd >= 0 && static_cast<std::size_t>(fd) < card_of_descriptor.size()) {
            card_of_descriptor[static_cast<std::size_t>(fd)] = nullptr;
        }
        result = ::close(fd);
    }
    // Counted once the descriptor is closed: counted before, a look at a pin in between could confirm
    // the descriptor open again just before it closes. The caller reads the close's errno.
    const int close_error = errno;
    DescriptorCloses::count(fd);
    errno = close_error;
    return result;
}

}  // namespace vq::emu
