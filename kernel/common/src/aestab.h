// Lookup tables of the table-driven AES cipher. Internal to the library.
//
// Words are little-endian: byte r of a state column is bits 8r..8r+7, so a
// column loaded from four consecutive bytes needs no byte swapping.
//   t_fn[r][x]: forward round, MixColumns column r times S-box(x)
//   t_fl[r][x]: forward last round, S-box(x) in byte r
//   t_in[r][x]: inverse round, InvMixColumns column r times InvS-box(x)
//   t_il[r][x]: inverse last round, InvS-box(x) in byte r
//   t_im[r][x]: InvMixColumns column r times x (for decryption round keys)
//   t_rc[i]:    key-schedule round constants
#ifndef ZAN_KERNEL_COMMON_AESTAB_H_
#define ZAN_KERNEL_COMMON_AESTAB_H_

#include <array>
#include <cstdint>

using AesTable = std::array<std::array<uint32_t, 256>, 4>;

extern const AesTable t_fn;
extern const AesTable t_fl;
extern const AesTable t_in;
extern const AesTable t_il;
extern const AesTable t_im;
extern const std::array<uint32_t, 10> t_rc;

#endif  // ZAN_KERNEL_COMMON_AESTAB_H_
