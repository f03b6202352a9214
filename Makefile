.PHONY: test sanitize demo unit fuzz
test:
	bash tools/test.sh
sanitize:
	bash tools/sanitize.sh
demo:
	bash tools/demo.sh
fuzz:
	bash tools/fuzz.sh
