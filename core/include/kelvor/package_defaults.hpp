#pragma once
// Package metadata the wheel builder uses when a build configuration leaves it
// out; the configuration template's help texts name the same values.
namespace kelvor::defaults {

inline constexpr const char* kVersion = "0.0.1";
inline constexpr const char* kAuthor = "Kelvor";
inline constexpr const char* kAuthorEmail = "kelvor@example.com";
inline constexpr const char* kUrl = "https://example.com/kelvor";
inline constexpr const char* kLongDescriptionContentType = "text/markdown";

}  // namespace kelvor::defaults
