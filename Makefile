# Thin wrapper around CMake; build/ is the build folder.
BUILD   ?= build
WERROR  ?= OFF
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
FAMILY  ?= digital
CMAKE_FLAGS ?=

.PHONY: all build run test install clean

all: build

build:
	@cmake -S . -B $(BUILD) -DTOVRA_WERROR=$(WERROR) $(CMAKE_FLAGS) >/dev/null
	@env -u MAKEFLAGS -u MAKELEVEL cmake --build $(BUILD) -j $(JOBS)

# The demo: tovra against a simulated provider on loopback (FAMILY=toshiba|hp).
run: build
	@FAMILY=$(FAMILY) sh sim/demo.sh $(BUILD)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

install: build
	@cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

clean:
	@rm -rf $(BUILD)
