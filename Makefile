# make demo: build and run the main job on its built-in clip.
# make test: build and run every test (plain build, then sanitizer build).
.PHONY: demo test clean
demo:
	@scripts/build.sh demo
test:
	@scripts/build.sh test
clean:
	rm -rf build build-sanitize
