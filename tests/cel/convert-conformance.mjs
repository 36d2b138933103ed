// Converts the public conformance data of the expression language (the npm
// package @bufbuild/cel-spec, installed outside this repository) into
// tests/cel/conformance.json, the table the engine's conformance test runs.
//
//   mkdir -p /tmp/celspec && npm install --prefix /tmp/celspec @bufbuild/cel-spec
//   node tests/cel/convert-conformance.mjs /tmp/celspec/node_modules/@bufbuild/cel-spec
//
// Only the simple test files' own fields are used (expression, declarations,
// bindings, expected value or error); nothing derived from another engine.
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const pkgDir = process.argv[2];
if (!pkgDir) {
  console.error("usage: convert-conformance.mjs <path to @bufbuild/cel-spec>");
  process.exit(2);
}
const pkg = JSON.parse(readFileSync(join(pkgDir, "package.json"), "utf8"));
const { tests } = await import(pathToFileURL(join(pkgDir, "dist/esm/testdata/conformance.js")).href);

// Whole files and sub-sections that are not run, and why.
const leftOut = {
  dynamic: "protocol buffer messages and wrapper types (google.protobuf.Value, Struct, Any, Int32Value, ...)",
  enums: "protocol buffer enums",
  proto2: "protocol buffer messages",
  proto3: "protocol buffer messages",
  proto2_ext: "protocol buffer extensions",
  wrappers: "protocol buffer wrapper types",
  bindings_ext: "extension library (cel.bind)",
  block_ext: "extension library (cel.block)",
  encoders_ext: "extension library (base64)",
  math_ext: "extension library (math.*)",
  string_ext: "extension library (string functions beyond the standard ones)",
  optionals: "extension library (optional values)",
  macros2: "extension library (two-variable comprehensions, transformList, transformMap)",
  type_deductions: "checks the checker's deduced types in a typed-result form; most cases are message fields and wrappers",
  unknowns: "no cases",
  "comparisons/eq_wrapper": "protocol buffer wrapper types",
  "parse/struct_field_names": "every case constructs a protocol buffer message",
};

// Within the sections that run, a case that constructs or binds a protocol
// buffer message (or is evaluated inside a message package) cannot be
// expressed here. The rule is applied to every case alike, and the cases it
// removes are listed by name in the output.
function needsMessages(o) {
  const s = JSON.stringify(o);
  if (o.container && o.container.startsWith("cel.expr.conformance")) return true;
  if (/"@type":"type\.googleapis\.com\/(?!google\.protobuf\.(Duration|Timestamp)")/.test(s)) return true;
  if (/"messageType":"(?!google\.protobuf\.(Duration|Timestamp)")/.test(s)) return true;
  const code = o.expr.replace(/\/\/[^\n]*/g, "");
  if (/TestAllTypes|google\.protobuf\.(?!Duration\b|Timestamp\b)[A-Z]/.test(code)) return true;
  return false;
}

function convType(t) {
  if (t.primitive) {
    return { BOOL: "bool", INT64: "int", UINT64: "uint", DOUBLE: "double", STRING: "string", BYTES: "bytes" }[
      t.primitive
    ];
  }
  if ("null" in t) return "null_type";
  if (t.dyn) return "dyn";
  if (t.listType) return `list(${convType(t.listType.elemType)})`;
  if (t.mapType) return `map(${convType(t.mapType.keyType)}, ${convType(t.mapType.valueType)})`;
  if (t.messageType === "google.protobuf.Duration" || t.wellKnown === "DURATION") return "google.protobuf.Duration";
  if (t.messageType === "google.protobuf.Timestamp" || t.wellKnown === "TIMESTAMP") return "google.protobuf.Timestamp";
  if (t.type) return `type(${convType(t.type)})`;
  throw new Error(`type not expressible: ${JSON.stringify(t)}`);
}

function convValue(v) {
  if ("int64Value" in v) return { int: String(v.int64Value) };
  if ("uint64Value" in v) return { uint: String(v.uint64Value) };
  if ("doubleValue" in v) return { double: typeof v.doubleValue === "number" ? v.doubleValue : String(v.doubleValue) };
  if ("stringValue" in v) return { string: v.stringValue };
  if ("bytesValue" in v) return { bytes: v.bytesValue };
  if ("boolValue" in v) return { bool: v.boolValue };
  if ("nullValue" in v) return { null: true };
  if ("typeValue" in v) return { type: v.typeValue };
  if ("listValue" in v) return { list: (v.listValue.values ?? []).map(convValue) };
  if ("mapValue" in v) {
    return { map: (v.mapValue.entries ?? []).map((e) => [convValue(e.key), convValue(e.value)]) };
  }
  if ("objectValue" in v) {
    const o = v.objectValue;
    if (o["@type"] === "type.googleapis.com/google.protobuf.Duration") return { duration: o.value };
    if (o["@type"] === "type.googleapis.com/google.protobuf.Timestamp") return { timestamp: o.value };
  }
  throw new Error(`value not expressible: ${JSON.stringify(v)}`);
}

const sections = [];
const removed = [];
for (const file of tests.suites) {
  if (leftOut[file.name]) continue;
  for (const sub of file.suites ?? []) {
    const name = `${file.name}/${sub.name}`;
    if (leftOut[name]) continue;
    const cases = [];
    for (const t of sub.tests ?? []) {
      const o = t.original;
      if (needsMessages(o)) {
        removed.push(`${name}/${o.name}`);
        continue;
      }
      const c = { name: o.name, expr: o.expr };
      if (o.container) c.container = o.container;
      if (o.disableCheck) c.check = false;
      if (o.checkOnly) c.check_only = true;
      if (o.typeEnv?.length) {
        c.decls = o.typeEnv.map((d) => {
          if (!d.ident) throw new Error(`${name}/${o.name}: function declarations are not expressible`);
          return [d.name, convType(d.ident.type)];
        });
      }
      if (o.bindings) {
        c.bindings = Object.fromEntries(Object.entries(o.bindings).map(([k, b]) => [k, convValue(b.value)]));
      }
      if (o.evalError) {
        c.error = (o.evalError.errors ?? []).map((e) => e.message).join("; ") || true;
      } else if (o.value) {
        c.value = convValue(o.value);
      } else if (!o.checkOnly) {
        c.value = { bool: true };  // a case without an expectation expects true
      }
      cases.push(c);
    }
    sections.push({ name, cases });
  }
}

// One case a line keeps the file readable and its diffs small.
const lines = [];
lines.push("{");
lines.push(`"source": ${JSON.stringify(`${pkg.name} ${pkg.version}`)},`);
lines.push(`"left_out": ${JSON.stringify(leftOut, null, 1)},`);
lines.push(
  `"left_out_cases_rule": ${JSON.stringify("cases of the sections that run which construct or bind protocol buffer messages, or are evaluated in a message package")},`,
);
lines.push(`"left_out_cases": ${JSON.stringify(removed, null, 1)},`);
lines.push('"sections": [');
sections.forEach((s, i) => {
  lines.push(`{"name": ${JSON.stringify(s.name)}, "cases": [`);
  s.cases.forEach((c, j) => lines.push(JSON.stringify(c) + (j + 1 < s.cases.length ? "," : "")));
  lines.push("]}" + (i + 1 < sections.length ? "," : ""));
});
lines.push("]}");
const out = join(dirname(fileURLToPath(import.meta.url)), "conformance.json");
writeFileSync(out, lines.join("\n") + "\n");
const total = sections.reduce((n, s) => n + s.cases.length, 0);
console.log(`${out}: ${sections.length} sections, ${total} cases; ${removed.length} message cases left out`);
