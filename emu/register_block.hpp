#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace vq::emu {

// One entry of a card's access log: what the driver was asked to do, in order, with the sleeps in
// between (offsets are relative to the register block).
struct RegisterEvent {
    enum class Kind { Read, Write, Sleep };
    Kind kind;
    std::uint64_t offset = 0;
    std::uint32_t value = 0;
    std::chrono::nanoseconds duration{0};

    static RegisterEvent read(std::uint64_t offset, std::uint32_t value) { return {Kind::Read, offset, value, {}}; }
    static RegisterEvent write(std::uint64_t offset, std::uint32_t value) { return {Kind::Write, offset, value, {}}; }
    static RegisterEvent sleep(std::chrono::nanoseconds length) { return {Kind::Sleep, 0, 0, length}; }
    friend bool operator==(const RegisterEvent&, const RegisterEvent&) = default;
};

// A piece of the emulated card that gives some registers a behaviour (the BMC link, the QSPI window,
// the transceivers, the stream machines). Every write lands in the block's storage first and is then
// shown to each model; a read asks the models first and falls back to the stored word.
class RegisterModel {
public:
    virtual ~RegisterModel() = default;
    virtual std::optional<std::uint32_t> on_read(std::uint64_t offset) = 0;
    virtual void on_write(std::uint64_t offset, std::uint32_t value) = 0;
};

// The card's register block as the driver's register requests reach it.
class RegisterBlock {
public:
    explicit RegisterBlock(std::span<std::byte> storage);

    // Driver requests by card address; 0 or a negative errno, like the driver.
    int read_request(std::uint64_t address, std::uint64_t& value);
    int write_request(std::uint64_t address, std::uint64_t value);

    void add_model(RegisterModel& model);
    void remove_model(RegisterModel& model);

    // Direct access for models and tests: no log, no faults, no models.
    std::uint32_t peek(std::uint64_t offset) const;
    void poke(std::uint64_t offset, std::uint32_t value);

    std::vector<RegisterEvent> log() const;
    void clear_log();
    void record_sleep(std::chrono::nanoseconds length);
    std::uint64_t request_count() const;
    // Whether the log grows (it does by default). A run of hundreds of millions of requests, such as
    // programming a whole flash, turns it off and counts requests only.
    void set_logging(bool on);

    // Fault injection. The `nth` request from now fails (1 is the next one); every request at
    // `offset` fails until the faults are cleared. Failing requests answer -EIO and change nothing.
    void fail_request(std::uint64_t nth);
    void fail_offset(std::uint64_t offset);
    void clear_faults();

private:
    // -EINVAL outside the block or off a word boundary, -EIO for an injected fault, else 0.
    int admit(std::uint64_t address, std::uint64_t& offset);

    mutable std::recursive_mutex mutex;
    std::span<std::byte> storage;
    std::vector<RegisterModel*> models;
    std::vector<RegisterEvent> events;
    bool logging = true;
    std::uint64_t requests = 0;
    std::optional<std::uint64_t> failing_request;
    std::set<std::uint64_t> failing_offsets;
};

}  // namespace vq::emu
