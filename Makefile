.PHONY: test sanitize demo unit
test:
	bash tools/test.sh
sanitize:
	bash tools/sanitize.sh
demo:
	bash tools/demo.sh
