export const chunk = "loaded on demand";
