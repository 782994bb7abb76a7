#pragma once
// How an ACL pattern relates to a topic filter that a client subscribes with.
//
// A SUBSCRIBE filter stands for every topic it can match, so its "+" and "#"
// are wildcards, not characters:
//   - a granting pattern covers a filter only when every topic the filter can
//     match is matched by the pattern;
//   - a deny pattern applies as soon as some topic is matched by both.
//
//   filter_covered_by("sensors/#", "sensors/+/temp") == true
//   filter_covered_by("sensors/+", "sensors/#")      == false  (sensors/a/b escapes)
//   filter_covered_by("+", "#")                      == false
//   filter_covered_by("+/#", "#")                    == true   (every topic has a first level)
//   filters_overlap("a/secret", "a/#")               == true
//   filters_overlap("+/x", "$SYS/x")                 == false  ("$" topics escape leading wildcards)
//
// The filter has no "$share/{group}/" prefix here: the ACL manager judges a
// shared subscription by the filter after its share name.

#include <string_view>

namespace quenlo::broker::acl {

// Every topic matched by `filter` is matched by `pattern`.
bool filter_covered_by(std::string_view pattern, std::string_view filter);

// Some topic is matched by both `pattern` and `filter`.
bool filters_overlap(std::string_view pattern, std::string_view filter);

}  // namespace quenlo::broker::acl
