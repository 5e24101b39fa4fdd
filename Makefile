# The two commands: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
API_BASE_URL ?=
CMAKE_FLAGS ?= -DKELVOR_WERROR=ON
JOBS ?= $(shell nproc)

.PHONY: all bootstrap build interface cpp test run clean

all: build

bootstrap:
	scripts/bootstrap

interface:
	API_BASE_URL="$(API_BASE_URL)" npm run build

cpp:
	cmake -S . -B $(BUILD) -DAPI_BASE_URL="$(API_BASE_URL)" $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

build: interface cpp

test: bootstrap
	$(MAKE) build
	scripts/test-all

run: bootstrap
	$(MAKE) build
	scripts/run

clean:
	rm -rf $(BUILD) interface/dist
