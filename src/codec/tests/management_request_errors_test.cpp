#include <gtest/gtest.h>
#include <cerrno>
#include <string>
#include <system_error>

#include "codec/management_errors.hpp"
#include "core/error_catalog.hpp"
#include "core/error_payload.hpp"
#include "core/io_error.hpp"
#include "core/tests/answer_cases.hpp"

namespace velmora::codec {
namespace management_request_errors_test {

using namespace velmora::core;

TEST(UserErrors, TextsCarryTheirValues) {
    struct Case {
        InnerErrorBox error;
        std::string text;
    };
    const Case cases[] = {
        {CreateLogoutRequestError(CreateLogoutRequestErrorKind::InternalError,
                                  payload(IoError(IoErrorKind::Other, "assembler gave up"))),
         "Failed to create Logout request. Error: assembler gave up"},
        {CreateDeleteUserRequestError(CreateDeleteUserRequestErrorKind::InternalError,
                                      payload(IoError(IoErrorKind::Other, "x"))),
         "Failed to create delete user request. Error: x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error->debug());
        EXPECT_EQ(c.error->display(), c.text);
    }
}

}  // namespace management_request_errors_test
}  // namespace velmora::codec
