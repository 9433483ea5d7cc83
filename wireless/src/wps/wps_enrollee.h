#pragma once
// The enrollee side of the WPS registration protocol as a station runs it: M1, M3, M5, M7,
// WSC_Done, WSC_ACK and WSC_NACK out; M2, M2D, M4, M6, M8, WSC_ACK and WSC_NACK in.
#include "wps/wps.h"

// Enrollee protocol states (the run's state).
enum wps_enrollee_state {
  WPS_E_SEND_M1 = 0,
  WPS_E_RECV_M2 = 1,
  WPS_E_SEND_M3 = 2,
  WPS_E_RECV_M4 = 3,
  WPS_E_SEND_M5 = 4,
  WPS_E_RECV_M6 = 5,
  WPS_E_SEND_M7 = 6,
  WPS_E_RECV_M8 = 7,
  WPS_E_RECEIVED_M2D = 8,
  WPS_E_SEND_DONE = 9,
  WPS_E_RECV_ACK = 10,
  WPS_E_FINISHED = 11,
  WPS_E_SEND_NACK = 12,
};

// The message of the current state (a new buffer) with its op code, or null. A message sent as
// WSC_MSG becomes the run's last message.
wpa_bytebuf* wps_enrollee_get_msg(wps_run* run, int* op_code);
// WPS_CONTINUE (a reply follows from the new state), WPS_FAILURE or WPS_DONE.
int wps_enrollee_process(wps_run* run, int op_code, const uint8_t* msg, size_t len);
