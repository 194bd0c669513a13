// The one table of error codes: value, enumeration name and message. The enumeration of the
// public header, the name printer and the message lookup are all checked against or made
// from these rows. X(name, value, message); codes the public header leaves without a name use
// UNNAMED(internal name, value, message), the name being the library's own (errnum.h);
// NO_MESSAGE(name, value) has a name but no message.
#pragma once

// Expands one of three caller-supplied macros per row, in the order written, so a user defines the
// macros, expands the table and undefines them. Values must rise strictly from row to row, because
// enum_text.cpp searches its array by halves and stops the build otherwise. An X or NO_MESSAGE row
// also needs a public constant of equal value, while an UNNAMED row makes its own constant in
// errnum.h. Changing a row's kind therefore changes the printed name and which constants exist.
// Every line but the last needs its closing backslash, and adjacent literals join into one
// message.
#define VELMORA_ERRNUM_TABLE(X, UNNAMED, NO_MESSAGE)                                               \
    X(VELMORA_ERR_OK, 0, u"Success!")                                                              \
    X(VELMORA_ERR_NOT_IMPLEMENTED, 1, u"Function hasn't been implemented yet.")                    \
    X(VELMORA_ERR_NOT_SUPPORTED, 2, u"The request is not supported by the hardware.")              \
    X(VELMORA_ERR_BAD_HANDLE, 3, u"Bad handle.")                                                   \
    X(VELMORA_ERR_INVALID_CHANNEL, 4, u"Invalid channel index.")                                   \
    X(VELMORA_ERR_INVALID_STIMULUS, 5, u"Invalid stimulus index.")                                 \
    X(VELMORA_ERR_INVALID_CHOICE, 6, u"Invalid register choice.")                                  \
    X(VELMORA_ERR_ALLCHAN_NOT_ALLOWED, 7, u"Specifying all channels is not allowed here.")         \
    X(VELMORA_ERR_RETURN_POINTER_NULL, 8, u"Return pointer is NULL or invalid.")                   \
    X(VELMORA_ERR_ARGUMENT_POINTER_NULL, 9, u"Input data pointer passed to function is NULL.")     \
    X(VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, 10,                                                      \
      u"The attempted value set is outside the range of the hardware.")                            \
    X(VELMORA_ERR_INVALID_REGISTER_COMBINATION, 11,                                                \
      u"Invalid register combination. One of the following constraints was not met: 1) Leak "      \
      u"must be greater than Rseries when both are converted to Ohms.")                            \
    X(VELMORA_ERR_DEVICE_CONTENTION, 12,                                                           \
      u"Attempting to perform two tasks that require exclusive access to the device.")             \
    X(VELMORA_ERR_INTERNAL, 13, u"An internal error occured in VelmoraAmp.dll")                    \
    X(VELMORA_ERR_FILE_DOES_NOT_EXIST, 14, u"Could not locate file specified.")                    \
    X(VELMORA_ERR_BAD_FILE_FORMAT, 15, u"Default settings successfully loaded.")                   \
    X(VELMORA_ERR_STD_EXCEPTION, 16, u"An unknown standard exception occurred in VelmoraAmp.")     \
    X(VELMORA_ERRO_UNKNOWN_EXCEPTION, 17, u"An unknown exception occurred in VelmoraAmp.")         \
    X(VELMORA_ERR_OKLIB_NOT_FOUND, 256,                                                            \
      u"Unable to find the Opal Kelly library.  Is okFrontPanel.dll missing?")                     \
    X(VELMORA_ERR_DEVICE_OPEN_FAILED, 257,                                                         \
      u"Unable to open the device. Is it powered on and connected?")                               \
    X(VELMORA_ERR_DEVICE_INIT_FAILED, 258,                                                         \
      u"Device initialization failed. Is there another instance of VelmoraLab running? Are "       \
      u"the proper firmware files (*.bit) present?")                                               \
    X(VELMORA_ERR_INVALID_DEVICE_INDEX, 259,                                                       \
      u"Attempting to initialize using an invalid device index.")                                  \
    NO_MESSAGE(VELMORA_ERR_BAD_FIRMWARE_VERSION, 260)                                              \
    X(VELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT, 512,                                             \
      u"Number of stimulus segments is less than 3 or exceeds the maximum allowed by "             \
      u"hardware.")                                                                                \
    X(VELMORA_ERR_STIMULUS_INVALID_DURATION, 513,                                                  \
      u"Stimulus segment duration not within the valid range of the hardware.")                    \
    X(VELMORA_ERR_STIMULUS_INVALID_VALUE, 514,                                                     \
      u"Stimulus segment amplitude not within the valid range of the hardware.")                   \
    X(VELMORA_ERR_STIMULUS_INVALID_DURATION_DELTA, 515,                                            \
      u"The stimulus delta_count causes a delta segment's duration to be invalid by the "          \
      u"final delta iteration.")                                                                   \
    X(VELMORA_ERR_STIMULUS_INVALID_VALUE_DELTA, 516,                                               \
      u"The stimulus delta_count causes a delta segment's value to be invalid by the final "       \
      u"delta iteration.")                                                                         \
    X(VELMORA_ERR_STIMULUS_INVALID_RAMP_STEP_COUNT, 517,                                           \
      u"The number of ramp steps specified for a ramp segment exceeds the maximum ramp steps "     \
      u"supported by the hardware.")                                                               \
    X(VELMORA_ERR_STIMULUS_INVALID_RAMP_END_VALUE, 518,                                            \
      u"The amplitude at the end of a ramp segment exceeds limits of the hardware.")               \
    X(VELMORA_ERR_STIMULUS_INVALID_DELTA_COUNT, 519,                                               \
      u"The number of stimulus delta iterations exceeds the limits of the hardware.")              \
    X(VELMORA_ERR_STIMULUS_INVALID_REPEAT_COUNT, 520,                                              \
      u"The number of stimulus repeat iterations exceeds the limits of the hardware.")             \
    X(VELMORA_ERR_STIMULUS_INVALID_SEGMENT_SEQUENCE, 521,                                          \
      u"A stimulus must have 3 or more segments and must start and end with segments of type "     \
      u"SET.")                                                                                     \
    X(VELMORA_ERR_STIMULUS_INVALID_SIZE, 522,                                                      \
      u"Streaming stimulus size must be a multiple of the number of outputs.")                     \
    X(VELMORA_ERR_INVALID_SAMPLE_PERIOD, 768,                                                      \
      u"Requested sample period not supported by the hardware.")                                   \
    X(VELMORA_ERR_HW_BUFFER_OVERFLOW, 769,                                                         \
      u"Hardware buffer overflow detected during acquisition.")                                    \
    X(VELMORA_ERR_SW_BUFFER_OVERFLOW, 770,                                                         \
      u"The software skid buffer holding raw usb data overflowed.")                                \
    X(VELMORA_ERR_ACQ_CRC_FAILED, 771, u"Corrupted data detected during acquisition.")             \
    X(VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW, 772,                                                    \
      u"An individual channel's software buffer overflowed.")                                      \
    UNNAMED(kErrNoRegisterWrite, 1025, u"The request is not supported by the hardware 01.")        \
    UNNAMED(kErrNoRegisterRead, 1026, u"The request is not supported by the hardware 02.")         \
    UNNAMED(kErrNoEnableWrite, 1027, u"The request is not supported by the hardware 03.")          \
    UNNAMED(kErrNoEnableRead, 1028, u"The request is not supported by the hardware 04.")           \
    UNNAMED(kErrNoStimulusSelect, 1029, u"The request is not supported by the hardware 05.")       \
    UNNAMED(kErrNoHighPassToFrequency, 1030, u"The request is not supported by the hardware 06.")  \
    UNNAMED(kErrNoHighPassFromFrequency, 1031,                                                     \
            u"The request is not supported by the hardware 07.")                                   \
    UNNAMED(kErrNoIcmdTrim, 1032, u"The request is not supported by the hardware 08.")             \
    UNNAMED(kErrNoDigitalTrim, 1033, u"The request is not supported by the hardware 09.")          \
    UNNAMED(kErrNoSlew, 1034, u"The request is not supported by the hardware 10.")
