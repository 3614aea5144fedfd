# What every sketch here shares: an Arduino Uno, the Arduino core and Wire only, through Debian's
# arduino-mk. OBJDIR may be given to keep the build outside the source tree.
BOARD_TAG    = uno
ARDUINO_LIBS = Wire
ARDUINO_DIR ?= /usr/share/arduino
# No sketchbook: no library from the user's own folders can slip in.
ARDUINO_SKETCHBOOK = $(CURDIR)/.no-sketchbook
# This gcc-avr's headers lack DECIMAL_DIG, which the core's WString.cpp uses; on AVR float
# and double are both 32-bit.
FIRMWARE_INCLUDE := $(abspath $(dir $(lastword $(MAKEFILE_LIST)))include)
CPPFLAGS += -DDECIMAL_DIG=9 -I$(FIRMWARE_INCLUDE)
# arduino-mk's size step adds -C, which Debian 13's avr-size no longer has; both releases know
# the long form it adds anyway, --format=avr.
SIZEFLAGS = --mcu=$(MCU)
include $(ARDUINO_DIR)/Arduino.mk
