#pragma once
// The text of an exception caught at a task's boundary, for its log line:
// what() of a std::exception, else "unknown exception".

#include <exception>
#include <string>

namespace quenlo::runtime {

inline std::string exception_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& err) {
        return err.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace quenlo::runtime
