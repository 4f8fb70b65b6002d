# Front door. `make run` boots the driver image on the emulated board; `make test` runs every
# test. Both check the Debian packages first (scripts/deps.sh); scripts/build.sh brings the
# builds up to date and says what it does while it has work.
JOBS      ?= $(shell nproc)
IMAGE_DIR := build/image
HOST_DIR  := build/host
DRIVER    := $(IMAGE_DIR)/SataAhciDxe.efi
# The board programs run here are the optimised build without sanitizers; the tests use both.
RELEASE   := $(HOST_DIR)/board/release
BOARD     := $(RELEASE)/efi-board
# The image `make run` boots: the driver built here, or another one (make run IMAGE=path).
IMAGE     ?=
ARGS      ?=
BUILD     := JOBS=$(JOBS) bash scripts/build.sh

.PHONY: all deps image image-build host run test bench coverage sign lint format clean fuzz mutate debug \
  install

all: image

deps:
	@bash scripts/deps.sh

image-build:
	@$(BUILD) image

image: image-build
	@echo "$(DRIVER)"

host:
	@$(BUILD) host

# The profile of the driver built here (board/boot/driver-profile, which board::DriverConfig is
# made from too): the options its image is held to, the services it is designed to call among
# them. Any other image may call every service.
DRIVER_PROFILE    := board/boot/driver-profile
DRIVER_BOARD_ARGS := $(shell grep '^--' $(DRIVER_PROFILE))
DRIVER_SERVICES   := $(shell sed -n 's/^--services //p' $(DRIVER_PROFILE))

ifeq ($(strip $(IMAGE)),)
run:
	@$(BUILD) image board -- "booting $(DRIVER)" $(BOARD) $(DRIVER_BOARD_ARGS) $(ARGS) \
	  $(DRIVER)
else
run:
	@$(BUILD) board -- "booting $(IMAGE)" $(BOARD) $(ARGS) "$(IMAGE)"
endif

test:
	@$(BUILD) image host -- "running the tests (ctest)" \
	  sh -c 'cd $(HOST_DIR) && exec ctest -j $(JOBS) --output-on-failure --timeout 300'

# Secure Boot signature: make sign KEY=signer.key CERT=signer.crt
SIGNED := $(IMAGE_DIR)/SataAhciDxe.signed.efi
sign: image-build
	@if [ -z "$(KEY)" ] || [ -z "$(CERT)" ]; then \
	  echo "usage: make sign KEY=signer.key CERT=signer.crt" >&2; exit 2; fi
	@bash scripts/sign.sh $(DRIVER) "$(KEY)" "$(CERT)" $(SIGNED)

# Figures of the real image on the board, one row per scenario.
# The figures are printed and kept in $(BENCH_FIGURES), with the date and the machine they were
# measured on: figures of one run compare, figures of two machines or hours do not.
BENCH_FIGURES := $(HOST_DIR)/bench-figures.txt
bench:
	@$(BUILD) image board -- "running the bench" bash scripts/bench.sh $(BENCH_FIGURES) \
	  $(RELEASE)/board-bench --services $(DRIVER_SERVICES) $(DRIVER) \
	  --cpio-fs $(IMAGE_DIR)/misbehave/cpio-fs.efi --sata-read \
	  --long-run $(IMAGE_DIR)/misbehave/long-loop.efi

# Instruction coverage of the real image over the whole board suite; with IMAGE="A.efi B.efi",
# of those images instead, booted once together (ARGS: the board's options for the boot), with
# the source lines of each that has a debug copy beside it (A.debug.efi or a gnu-efi A.so).
ifneq ($(strip $(IMAGE)),)
coverage:
	@$(BUILD) board -- "coverage of $(IMAGE)" bash scripts/coverage-images.sh $(BOARD) \
	  $(RELEASE)/board-coverage build/coverage/images "$(ARGS)" $(IMAGE)
else
coverage: image-build host
	@$(BUILD) board
	@rm -rf build/coverage && mkdir -p build/coverage
	@cd $(HOST_DIR) && BOARD_COVERAGE_DIR=$(abspath build/coverage) \
	  ctest -j $(JOBS) -R '^board\.' --output-on-failure >/dev/null
	@$(RELEASE)/board-coverage $(DRIVER) $(IMAGE_DIR)/SataAhciDxe.map build/coverage \
	  $(IMAGE_DIR)/SataAhciDxe.debug.efi build/coverage/driver.lcov
	@genhtml -q --output-directory build/coverage/html build/coverage/driver.lcov >/dev/null && \
	  echo "  HTML report: build/coverage/html/index.html"
endif

# A board waiting for gdb before the driver's first instruction (GDB_PORT, default 1234); it
# prints the gdb-multiarch command line that connects and loads the symbols at the load base.
# make debug IMAGE=path debugs that image (with IMAGE.debug.efi beside it for symbols).
GDB_PORT ?= 1234
ifeq ($(strip $(IMAGE)),)
debug: image-build
	@$(BUILD) board -- "starting the board for gdb" $(BOARD) --protection on --gdb $(GDB_PORT) \
	  $(ARGS) $(DRIVER)
else
debug:
	@$(BUILD) board -- "starting the board for gdb" $(BOARD) --gdb $(GDB_PORT) $(ARGS) "$(IMAGE)"
endif

# libFuzzer targets (clang++, ASan, UBSan) in a build of their own, each run FUZZ_SECONDS.
FUZZ_DIR     := build/fuzz
FUZZ_SECONDS ?= 60
$(FUZZ_DIR)/Makefile: | deps
	@cmake -S . -B $(FUZZ_DIR) -DFUZZ_BUILD=ON -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRIVER_IMAGE=$(abspath $(DRIVER)) >/dev/null

fuzz: image-build $(FUZZ_DIR)/Makefile
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_loader fuzz_boot fuzz_media fuzz_ahci -- --no-print-directory >/dev/null
	@bash scripts/fuzz.sh $(FUZZ_DIR) $(abspath $(DRIVER)) $(FUZZ_SECONDS)

# The board, efi-board(1) and the gnu-efi example under PREFIX (DESTDIR for a staged install).
PREFIX  ?= /usr/local
DESTDIR ?=
install:
	@$(BUILD) board
	@bash scripts/install.sh $(BOARD) $(HOST_DIR)/efi-board.1 "$(PREFIX)" "$(DESTDIR)"

lint:
	@$(BUILD) board
	@JOBS=$(JOBS) bash scripts/lint.sh $(HOST_DIR)

# Mutation testing of the driver's sources (scripts/mutants.txt) in worker copies under $TMPDIR;
# MUTATE_ARGS="--only ID,ID --workers N" narrows or sizes a run.
mutate: deps
	@python3 scripts/mutate.py $(MUTATE_ARGS)

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	@rm -rf build
