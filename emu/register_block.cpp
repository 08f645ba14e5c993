/*
 * Answers register requests from a byte array, with models that can override reads and react to
 * writes. Each request takes the lock and passes admit before it reaches storage, models or log,
 * so a refused one is counted but not logged. Models run with the lock held; the mutex is
 * recursive, so they can call back, but must not add or remove models while the list is being
 * walked. Storage and models are not owned and must outlive their use here.
 */
#include "emu/register_block.hpp"

#include "emu/card_layout.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vq::emu {

RegisterBlock::RegisterBlock(std::span<std::byte> storage) : storage(storage) {}

int RegisterBlock::admit(std::uint64_t address, std::uint64_t& offset) {
    ++requests;
    // The lower bound is tested first because the unsigned subtraction would wrap below it. Adding
    // 4 keeps the whole word inside the block.
    if (address < layout::register_block_offset || address % 4 != 0 ||
        address - layout::register_block_offset + 4 > layout::register_block_size) {
        return -EINVAL;
    }
    offset = address - layout::register_block_offset;
    if (failing_request && *failing_request == requests) {
        failing_request.reset();
        return -EIO;
    }
    if (failing_offsets.contains(offset)) return -EIO;
    return 0;
}

int RegisterBlock::read_request(std::uint64_t address, std::uint64_t& value) {
    std::lock_guard lock(mutex);
    std::uint64_t offset = 0;
    if (const int refused = admit(address, offset); refused != 0) return refused;
    std::optional<std::uint32_t> answer;
    // The first model with an answer wins, in the order they were added, and later ones are not
    // asked.
    for (RegisterModel* model : models) {
        answer = model->on_read(offset);
        if (answer) break;
    }
    const std::uint32_t word = answer.value_or(peek(offset));
    // The driver leaves the upper half of the argument undefined; make sure nobody relies on it.
    value = (std::uint64_t{0xDEADBEEF} << 32) | word;
    if (logging) events.push_back(RegisterEvent::read(offset, word));
    return 0;
}

int RegisterBlock::write_request(std::uint64_t address, std::uint64_t value) {
    std::lock_guard lock(mutex);
    std::uint64_t offset = 0;
    if (const int refused = admit(address, offset); refused != 0) return refused;
    const auto word = static_cast<std::uint32_t>(value);
    // The word is stored before the models run, so a model can peek at it or poke another over it.
    poke(offset, word);
    if (logging) events.push_back(RegisterEvent::write(offset, word));
    for (RegisterModel* model : models) model->on_write(offset, word);
    return 0;
}

void RegisterBlock::add_model(RegisterModel& model) {
    std::lock_guard lock(mutex);
    models.push_back(&model);
}

void RegisterBlock::remove_model(RegisterModel& model) {
    std::lock_guard lock(mutex);
    std::erase(models, &model);
}

// The offset is not checked here: all four bytes from it must lie within the storage.
std::uint32_t RegisterBlock::peek(std::uint64_t offset) const {
    std::uint32_t word = 0;
    std::memcpy(&word, storage.data() + offset, sizeof word);
    return word;
}

void RegisterBlock::poke(std::uint64_t offset, std::uint32_t value) {
    std::memcpy(storage.data() + offset, &value, sizeof value);
}

std::vector<RegisterEvent> RegisterBlock::log() const {
    std::lock_guard lock(mutex);
    return events;
}

void RegisterBlock::clear_log() {
    std::lock_guard lock(mutex);
    events.clear();
}

void RegisterBlock::record_sleep(std::chrono::nanoseconds length) {
    std::lock_guard lock(mutex);
    if (logging) events.push_back(RegisterEvent::sleep(length));
}

std::uint64_t RegisterBlock::request_count() const {
    std::lock_guard lock(mutex);
    return requests;
}

void RegisterBlock::set_logging(bool on) {
    std::lock_guard lock(mutex);
    logging = on;
}

void RegisterBlock::fail_request(std::uint64_t nth) {
    std::lock_guard lock(mutex);
    // admit raises the count before comparing, so after 7 requests an nth of 1 stores 8 and hits
    // the next one. A second call replaces the first.
    failing_request = requests + nth;
}

void RegisterBlock::fail_offset(std::uint64_t offset) {
    std::lock_guard lock(mutex);
    failing_offsets.insert(offset);
}

void RegisterBlock::clear_faults() {
    std::lock_guard lock(mutex);
    failing_request.reset();
    failing_offsets.clear();
}

}  // namespace vq::emu
