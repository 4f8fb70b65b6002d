# Front door. `make run` boots the driver image on the emulated board; `make test` runs every
# test. Both check the Debian packages first (scripts/deps.sh).
JOBS      ?= $(shell nproc)
IMAGE_DIR := build/image
HOST_DIR  := build/host
IMAGE     := $(IMAGE_DIR)/SataAhciDxe.efi
BOARD     := $(HOST_DIR)/board/efi-board
ARGS      ?=

.PHONY: all deps image image-build host run test bench coverage sign lint format clean mutate

all: image

deps:
	@bash scripts/deps.sh

$(IMAGE_DIR)/Makefile: | deps
	@cmake -S . -B $(IMAGE_DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-uefi.cmake \
	  -DCMAKE_BUILD_TYPE=Release >/dev/null

image-build: deps $(IMAGE_DIR)/Makefile
	@cmake --build $(IMAGE_DIR) -j $(JOBS) -- --no-print-directory >/dev/null

image: image-build
	@echo "$(IMAGE)"

$(HOST_DIR)/Makefile: | deps
	@cmake -S . -B $(HOST_DIR) -DCMAKE_BUILD_TYPE=Debug \
	  -DDRIVER_IMAGE=$(abspath $(IMAGE)) >/dev/null

host: deps $(HOST_DIR)/Makefile
	@cmake --build $(HOST_DIR) -j $(JOBS) -- --no-print-directory >/dev/null

run: image-build host
	@$(BOARD) $(ARGS) $(IMAGE)

test: image-build host
	@cd $(HOST_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 300

# Secure Boot signature: make sign KEY=signer.key CERT=signer.crt
SIGNED := $(IMAGE_DIR)/SataAhciDxe.signed.efi
sign: image-build
	@if [ -z "$(KEY)" ] || [ -z "$(CERT)" ]; then \
	  echo "usage: make sign KEY=signer.key CERT=signer.crt" >&2; exit 2; fi
	@bash scripts/sign.sh $(IMAGE) "$(KEY)" "$(CERT)" $(SIGNED)

# Figures of the real image on the board, one row per scenario.
bench: image-build host
	@$(HOST_DIR)/board/board-bench $(IMAGE)

# Instruction coverage of the real image over the whole board suite.
coverage: image-build host
	@rm -rf build/coverage && mkdir -p build/coverage
	@cd $(HOST_DIR) && BOARD_COVERAGE_DIR=$(abspath build/coverage) \
	  ctest -j $(JOBS) -R '^board\.' --output-on-failure >/dev/null
	@$(HOST_DIR)/board/board-coverage $(IMAGE) $(IMAGE_DIR)/SataAhciDxe.map build/coverage

# Mutation testing of the driver's sources (scripts/mutants.txt) in worker copies under $TMPDIR;
# MUTATE_ARGS="--only ID,ID --workers N" narrows or sizes a run.
mutate: deps
	@python3 scripts/mutate.py $(MUTATE_ARGS)

lint: deps $(HOST_DIR)/Makefile
	@bash scripts/lint.sh $(HOST_DIR)

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	@rm -rf build
