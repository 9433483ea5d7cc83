#pragma once
// The IP allow-list entries ip_filter_1 ... ip_filter_8.
#include <cstddef>
#include <cstdint>

// Parses an allow-list entry ("192.168.1.7", "192.168.*.*", "10.*"): address
// and mask with the first octet in the most significant byte, and with a
// description buffer " IpAddr:<addr> IpMask:<mask>". 1 when usable.
int parseIpPattern(const char* text, uint32_t* address, uint32_t* mask, char* description,
                   size_t descriptionSize);
