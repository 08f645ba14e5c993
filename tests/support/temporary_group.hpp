#pragma once
// A user group of the system that lives as long as the test needs it (groupadd, then groupdel), for
// tests that let another user in through a group. Creating one needs root.

#include <sys/types.h>

#include <string>

namespace vq::testing {

class TemporaryGroup {
public:
    // Throws std::runtime_error when the group cannot be created.
    TemporaryGroup();
    TemporaryGroup(const TemporaryGroup&) = delete;
    TemporaryGroup& operator=(const TemporaryGroup&) = delete;
    ~TemporaryGroup();

    const std::string& name() const noexcept { return group_name; }
    gid_t gid() const noexcept { return group_id; }

private:
    std::string group_name;
    gid_t group_id = 0;
};

// The unprivileged user that the tests act as ("nobody") and its own group.
inline constexpr uid_t unprivileged_uid = 65534;
inline constexpr gid_t unprivileged_gid = 65534;

}  // namespace vq::testing
