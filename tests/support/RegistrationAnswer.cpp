/*
 * Fills a successful configuration response with four fixed, distinct ids, so a mixed-up pair
 * shows in a test.
 */
#include "tests/support/RegistrationAnswer.h"

namespace vln {
namespace test {

velanor::pb::Agent::AgentConfigResponse registrationAnswer() {
    velanor::pb::Agent::AgentConfigResponse answer;
    answer.set_issuccess(true);
    answer.set_applicationid(11);
    answer.set_componentid(22);
    answer.set_componentnodeid(33);
    answer.set_machineid(44);
    return answer;
}

}  // namespace test
}  // namespace vln
