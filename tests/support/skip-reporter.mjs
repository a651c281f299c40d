// A node:test reporter that writes one line per skipped test, its name and the reason
// (scripts/test.sh lists them in its summary).
export default async function* skipped(source) {
  for await (const event of source) {
    if (event.type !== 'test:pass' && event.type !== 'test:fail') continue;
    const { skip, name } = event.data;
    if (skip === undefined || skip === false) continue;
    yield `${name}: ${skip === true ? 'skipped' : skip}\n`;
  }
}
