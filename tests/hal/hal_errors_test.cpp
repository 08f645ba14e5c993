/*
 * Turns hardware-layer exceptions into problem documents and compares five fields of the result
 * with a table row. The one loop serves the whole table because it reaches the exceptions through
 * their VqError base.
 */
#include "service/hal/accessors/register_error.hpp"
#include "service/hal/bmc_error.hpp"
#include "service/hal/i2c_error.hpp"
#include "service/hal/qspi_error.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vq {
namespace {

struct ErrorCase {
    // Held by base pointer, so to_problem() is called as code that knows only VqError would call
    // it.
    std::shared_ptr<VqError> error;
    // The bare name, which the loop puts behind both URN prefixes. Related classes share it:
    // BMCTimeoutError and PllImageError both report BMCError and differ in title, and the latter
    // in status.
    std::string type;
    std::string title;
    int status;
    // The constructor's text, except that the timeout classes prefix it.
    std::string detail;
};

// The hardware layer's own classes, as a caller of the web layer receives them.
TEST(HardwareErrorsTest, EachClassCarriesItsTypeTitleAndStatus) {
    const std::vector<ErrorCase> cases = {
        {std::make_shared<RegisterError>("r"), "RegisterError", "Register error", 500, "r"},
        {std::make_shared<BMCError>("b"), "BMCError", "BMC Error", 500, "b"},
        {std::make_shared<BMCTimeoutError>("reading"), "BMCError", "BMC Timeout Error", 500, "BMC Timed out while reading"},
        {std::make_shared<BMCFlashError>("f"), "BMCError", "BMC Flash Error", 500, "f"},
        {std::make_shared<PllImageError>("p"), "BMCError", "Invalid PLL image", 400, "p"},
        {std::make_shared<QSPIError>("q"), "QSPIError", "QSPI Error", 500, "q"},
        {std::make_shared<QSPITimeoutError>("erasing"), "QSPIError", "QSPI Timeout Error", 500,
         "QSPI Timed out while erasing"},
        {std::make_shared<I2CError>("i"), "I2CError", "I2C Error", 500, "i"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const ProblemDetail problem = c.error->to_problem();
        EXPECT_EQ(problem.type, "urn:problem-type:VQ:" + c.type);
        EXPECT_EQ(problem.instance, "urn:error-class:" + c.type);
        EXPECT_EQ(problem.title, c.title);
        EXPECT_EQ(problem.status, c.status);
        EXPECT_EQ(problem.detail, c.detail);
    }
}

}  // namespace
}  // namespace vq
