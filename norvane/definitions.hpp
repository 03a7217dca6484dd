// The definitions of each subsystem, in the order the frame runs them: the
// one interface between the frame and the five subsystem sources.
#pragma once

#include "context.hpp"

namespace nv {

// request_vocabulary.cpp
NV_STEP bool define_std_http_methods() noexcept;
NV_STEP bool define_extensions() noexcept;
NV_STEP bool define_mime_types() noexcept;
NV_STEP bool define_reserved_url_params() noexcept;
NV_STEP bool define_regex_or_extensions() noexcept;
NV_STEP bool define_regex_extension_case_insensitive() noexcept;
NV_STEP bool define_regex_extension() noexcept;
NV_STEP bool define_regex_all_params() noexcept;
NV_STEP bool define_regex_excluded_params() noexcept;
NV_STEP bool define_max_header_len() noexcept;
NV_STEP bool define_separators_and_wildcard() noexcept;
// names_and_limits.cpp
NV_STEP bool define_regex_version() noexcept;
NV_STEP bool define_regex_name_forbidden_chars() noexcept;
NV_STEP bool define_good_name_human_readable() noexcept;
NV_STEP bool define_regex_good_name_str() noexcept;
NV_STEP bool define_regex_good_name() noexcept;
NV_STEP bool define_length_limits() noexcept;
// encodings.cpp
NV_STEP bool define_py_encodings() noexcept;
NV_STEP bool define_gui_encodings() noexcept;
NV_STEP bool define_mysql_encodings() noexcept;
NV_STEP bool fill_mysql_encodings() noexcept;
// database_model.cpp
NV_STEP bool define_connect_status() noexcept;
NV_STEP bool define_attr_type() noexcept;
NV_STEP bool define_table_reflect_status() noexcept;
NV_STEP bool define_userfriendly_dbtypes() noexcept;
// access_control.cpp
NV_STEP bool define_permission_lists() noexcept;
NV_STEP bool define_default_auth_cfg() noexcept;

}  // namespace nv
