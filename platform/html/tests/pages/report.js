// How the suite's pages tell the test what happened: a JSON text in the
// document's title, which the test reads.
function attempt(out, name, test) {
  try {
    out[name] = { value: test() };
  } catch (e) {
    out[name] = { error: { number: e.number, description: e.description,
                           isError: e instanceof Error } };
  }
}

function report(out) {
  document.title = JSON.stringify(out);
}
