#pragma once
// The text forms of a UUID and of a primary device type.
#include <cstddef>
#include <cstdint>

enum { WPS_UUID_LEN = 16, WPS_DEV_TYPE_LEN = 8, WPS_DEV_TYPE_TEXT_LEN = 29 };

// 8-4-4-4-12 hex digits with the hyphens at 8, 13, 18 and 23; what follows is not looked at.
int wps_uuid_from_text(const char* text, uint8_t* uuid);
// 36 lower-case characters; -1 when they do not fit.
int wps_uuid_to_text(const uint8_t* uuid, char* buffer, size_t size);
int wps_uuid_is_nil(const uint8_t* uuid);

// "category-OUI and sub-type (8 hex digits)-sub-category" to 8 bytes, big-endian.
int wps_parse_device_type(const char* text, uint8_t* dev_type);
// "%u-%08X-%u"; null when it does not fit.
char* wps_device_type_to_text(const uint8_t* dev_type, char* buffer, size_t size);
