export function describe(computer) {
  return `Zarnet is running on ${computer}. The full web interface replaces this page when the program is packaged.`;
}
