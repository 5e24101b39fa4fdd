export function App() {
  return <main className="app-root">Kelvor Zuzozeviz</main>;
}
