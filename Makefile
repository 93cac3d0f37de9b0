# Thin wrapper around CMake; build/ is the build folder.
BUILD   ?= build
WERROR  ?= OFF
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
FAMILY  ?= digital
CMAKE_FLAGS ?=
# NO_SKIP=1: a test that skipped itself fails make test and test-cross (CI),
# but for the tests SKIP_OK names.
NO_SKIP ?=
SKIP_OK ?=
REPORT_SKIPS = NO_SKIP="$(NO_SKIP)" SKIP_OK="$(SKIP_OK)" sh tests/report-skips
# Cross builds: ARCH=armhf|arm64|mipsel|mips (Debian's glibc), or
# mips-sf|mipsel-sf (routers without an FPU: soft float, musl, static, one
# program): make cross builds the programs in build-ARCH, make test-cross
# the suite in build-ARCH-tests.
ARCH    ?=
SOFTFLOAT_ARCHS := mips-sf mipsel-sf
CROSS_ARCHS := armhf arm64 mipsel mips $(SOFTFLOAT_ARCHS)
CROSS_BUILD = build-$(ARCH)
SOFTFLOAT = $(filter $(ARCH),$(SOFTFLOAT_ARCHS))

.PHONY: all build configure product run test install clean cross test-cross size deb ipk apk luci-app

all: build

configure:
	@cmake -S . -B $(BUILD) -DTOVRA_WERROR=$(WERROR) $(CMAKE_FLAGS) >/dev/null

build: configure
	@env -u MAKEFLAGS -u MAKELEVEL cmake --build $(BUILD) -j $(JOBS)

# Only the programs (tovra, tovra-ctl, tovra-sim): no test tools needed.
product: configure
	@env -u MAKEFLAGS -u MAKELEVEL cmake --build $(BUILD) -j $(JOBS) --target product

# The demo: tovra against a simulated provider on loopback (FAMILY=toshiba|hp).
run: product
	@FAMILY=$(FAMILY) sh sim/demo.sh $(BUILD)

test: build
	@if [ -f $(BUILD)/gtest-missing ]; then \
	  echo "make test: GoogleTest is missing; install it (Debian: apt-get install -y libgtest-dev) and run make test again" >&2; \
	  exit 1; \
	fi
	@status=0; ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) || status=$$?; \
	$(REPORT_SKIPS) $(BUILD) || [ $$status -ne 0 ] || status=1; \
	exit $$status

install: product
	@cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

clean:
	@rm -rf $(BUILD)

# make cross: the programs for the router as the size table measures them
# (MinSizeRel, no tests), stripped into build-ARCH/stripped/. make
# test-cross: the whole suite, built in build-ARCH-tests/, on the target CPU
# under qemu-user. A soft-float build first finds or builds its sysroot (a
# few minutes, once per machine, cached outside the checkout), and its
# programs are checked for soft float afterwards.
CROSS_TEST_BUILD = build-$(ARCH)-tests
CROSS_CHECK_ARCH = case " $(CROSS_ARCHS) " in *" $(ARCH) "*) ;; \
	  *) echo "make $@: ARCH must be one of: $(CROSS_ARCHS)" >&2; exit 2 ;; esac
# The soft-float sysroot of ARCH, found or built. Without make's own
# variables: the sysroot's build runs make itself, and ARCH=... given on
# this make's command line would reach it through MAKEFLAGS and replace
# musl's own ARCH.
SOFTFLOAT_SYSROOT = env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS JOBS=$(JOBS) cmake/toolchains/softfloat-sysroot $(ARCH)
# Configures folder $(1) for ARCH with the further cmake flags $(2).
CROSS_CONFIGURE = sysroot=; \
	if [ -n "$(SOFTFLOAT)" ]; then sysroot=$$($(SOFTFLOAT_SYSROOT)) || exit 1; fi; \
	cmake -S . -B $(1) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchains/$(ARCH).cmake \
	  $${sysroot:+-DTOVRA_SYSROOT=$$sysroot} -DTOVRA_WERROR=$(WERROR) $(2) $(CMAKE_FLAGS) >/dev/null

cross:
	@$(CROSS_CHECK_ARCH)
	@$(call CROSS_CONFIGURE,$(CROSS_BUILD),-DCMAKE_BUILD_TYPE=MinSizeRel -DTOVRA_TESTS=OFF -DTOVRA_BENCH=OFF)
	@env -u MAKEFLAGS -u MAKELEVEL cmake --build $(CROSS_BUILD) -j $(JOBS) --target product
	@strip=$$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' $(CROSS_BUILD)/CMakeCache.txt); \
	rm -rf $(CROSS_BUILD)/stripped && mkdir -p $(CROSS_BUILD)/stripped && \
	for p in tovra tovra-ctl tovra-sim; do \
	  if [ -L $(CROSS_BUILD)/$$p ]; then cp -P $(CROSS_BUILD)/$$p $(CROSS_BUILD)/stripped/; \
	  elif [ -f $(CROSS_BUILD)/$$p ]; then $${strip:-strip} -o $(CROSS_BUILD)/stripped/$$p $(CROSS_BUILD)/$$p || exit 1; fi; \
	done; \
	ls -l $(CROSS_BUILD)/stripped
	@if [ -n "$(SOFTFLOAT)" ]; then cmake/toolchains/check-softfloat $(CROSS_BUILD)/stripped; fi

# Under qemu-user a forked child can hang inside the emulator's own fork
# handling (seen once in arm64's hundreds of process starts): a test that
# hangs is ended after 240 s and run again, up to three tries in all.
test-cross:
	@$(CROSS_CHECK_ARCH)
	@$(call CROSS_CONFIGURE,$(CROSS_TEST_BUILD),)
	@env -u MAKEFLAGS -u MAKELEVEL cmake --build $(CROSS_TEST_BUILD) -j $(JOBS)
	@if [ -n "$(SOFTFLOAT)" ]; then cmake/toolchains/check-softfloat $(CROSS_TEST_BUILD); fi
	@status=0; ctest --test-dir $(CROSS_TEST_BUILD) --output-on-failure -j $(JOBS) \
	  --timeout 240 --repeat until-pass:3 || status=$$?; \
	$(REPORT_SKIPS) $(CROSS_TEST_BUILD) || [ $$status -ne 0 ] || status=1; \
	exit $$status

# Stripped sizes (dynamic, TOVRA_STATIC) and session RSS: ARCH=... or every CPU.
size:
	@JOBS=$(JOBS) bench/size $(ARCH)

# The OpenWrt package of a router build, ARCH=mips-sf|mipsel-sf, into
# build-ipk-ARCH/: the size build of the one program, stripped, checked for
# soft float, packed by packaging/openwrt/mkipk. IPK_ARCH is opkg's name of
# the target (mips_24kc or mipsel_24kc by default). make apk packs the same
# staged files as OpenWrt 25.12's apk (packaging/openwrt/mkapk) into
# build-apk-ARCH/, from the program build-ipk-ARCH/ holds.
IPK_ARCH ?= $(if $(filter mipsel-sf,$(ARCH)),mipsel_24kc,mips_24kc)
IPK_BUILD = build-ipk-$(ARCH)
APK_BUILD = build-apk-$(ARCH)
IPK_STRIP = $(if $(filter mipsel-sf,$(ARCH)),mipsel,mips)-linux-gnu-strip
VERSION_NUMBER = $(shell sed -n 's/^project.tovra VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
ROUTER_PROGRAM = \
	case " $(SOFTFLOAT_ARCHS) " in *" $(ARCH) "*) ;; \
	  *) echo "make $@: ARCH must be one of: $(SOFTFLOAT_ARCHS)" >&2; exit 2 ;; esac; \
	sysroot=$$($(SOFTFLOAT_SYSROOT)) || exit 1; \
	cmake -S . -B $(IPK_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchains/$(ARCH).cmake \
	  -DTOVRA_SYSROOT=$$sysroot -DCMAKE_BUILD_TYPE=MinSizeRel -DTOVRA_TESTS=OFF -DTOVRA_BENCH=OFF \
	  -DTOVRA_WERROR=$(WERROR) $(CMAKE_FLAGS) >/dev/null && \
	env -u MAKEFLAGS -u MAKELEVEL cmake --build $(IPK_BUILD) -j $(JOBS) --target tovra && \
	$(IPK_STRIP) -o $(IPK_BUILD)/tovra.stripped $(IPK_BUILD)/tovra && \
	cmake/toolchains/check-softfloat $(IPK_BUILD)/tovra.stripped
ipk:
	@$(ROUTER_PROGRAM)
	@ipk=$$(packaging/openwrt/mkipk $(IPK_BUILD)/tovra.stripped $(VERSION_NUMBER) $(IPK_ARCH) $(IPK_BUILD)) && \
	packaging/openwrt/tests/check-ipk "$$ipk" && \
	echo "$$ipk: $$(stat -c %s "$$ipk") bytes (program $$(stat -c %s $(IPK_BUILD)/tovra.stripped) bytes stripped)"

apk:
	@$(ROUTER_PROGRAM)
	@packaging/openwrt/mkipk --stage $(IPK_BUILD)/tovra.stripped $(VERSION_NUMBER) $(IPK_ARCH) $(APK_BUILD)/stage && \
	apk=$$(packaging/openwrt/mkapk $(APK_BUILD)/stage $(APK_BUILD)) && \
	packaging/openwrt/tests/check-apk --arch $(IPK_ARCH) "$$apk" && \
	echo "$$apk: $$(stat -c %s "$$apk") bytes"

# The LuCI app, noarch, as ipk and apk into build-luci-app/.
LUCI_APP = packaging/openwrt/luci-app-tovra
luci-app:
	@if [ ! -d $(LUCI_APP) ]; then echo "make luci-app: no $(LUCI_APP)/, nothing to pack"; exit 0; fi; \
	packaging/openwrt/mkipk --stage-luci $(LUCI_APP) $(VERSION_NUMBER) build-luci-app/stage && \
	ipk=$$(packaging/openwrt/mkipk --pack build-luci-app/stage build-luci-app) && \
	apk=$$(packaging/openwrt/mkapk build-luci-app/stage build-luci-app) && \
	packaging/openwrt/tests/check-apk --arch noarch "$$apk" && \
	ls -l "$$ipk" "$$apk"

# The Debian packages tovra and tovra-sim, in the parent folder.
deb:
	@dpkg-buildpackage -us -uc -b
