// Numeric option texts with automatic base and scale suffixes.
#pragma once
#include <cstdint>

// Result codes of the parsers and option handlers.
// arg_fractional: a decimal mantissa whose value is not a whole number.
enum : int { arg_accepted = 0, arg_invalid = -1, arg_out_of_range = -2, arg_rejected = -3, arg_fractional = -4 };

// Reads text into *destination when it is a number in [min, max]; returns
// arg_accepted, arg_invalid, arg_out_of_range or arg_fractional. Never
// prints, and leaves *destination alone on failure.
//
// Forms: an integer with automatic base (0x hex, 0 octal) and an optional
// scale suffix (K M G T P, k m g t p, eX, bX); or a decimal mantissa with
// a decimal point and an exponent, as 1.5e6 or 2.5E12, whose value must be
// a whole number.
int parse_u64_arg(uint64_t* destination, const char* text, uint64_t min, uint64_t max);
int parse_u32_arg(uint32_t* destination, const char* text, uint32_t min, uint32_t max);
