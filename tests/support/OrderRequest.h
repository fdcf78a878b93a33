#pragma once

// One request of an instrumented application through the C interface: a transaction with a
// database call to the backend "orders-db" and an error, snapshotted when asked.

#include "velanor.h"

namespace vln {
namespace test {

// True when the agent took the transaction and its call.
inline bool runOrderRequest(const char* name, const char* correlationHeader = nullptr, bool snapshot = false) {
    vln_bt_handle bt = vln_bt_begin(name, correlationHeader);
    if (snapshot) {
        vln_bt_enable_snapshot(bt);
    }
    vln_exitcall_handle call = vln_exitcall_begin(bt, "orders-db");
    vln_exitcall_set_details(call, "SELECT * FROM ORDERS WHERE ID = 42");
    vln_exitcall_end(call);
    vln_bt_add_error(bt, VLN_LEVEL_ERROR, "order not found", 1);
    vln_bt_end(bt);
    return bt != nullptr && call != nullptr;
}

}  // namespace test
}  // namespace vln
