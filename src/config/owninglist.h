#pragma once
// An ordered list that owns its items: removing an item or clearing the list frees it. Pointers to items
// stay valid until the item itself is removed.

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

template <class T>
class TOwningList {
 public:
  TOwningList() = default;
  TOwningList(const TOwningList&) = delete;
  TOwningList& operator=(const TOwningList&) = delete;
  virtual ~TOwningList() = default;

  int Count() const { return static_cast<int>(FItems.size()); }
  bool Empty() const { return FItems.empty(); }
  // Index must be in 0 .. Count()-1.
  T* Items(int Index) const { return FItems.at(static_cast<size_t>(Index)).get(); }
  T* operator[](int Index) const { return Items(Index); }

  // Appends and returns the item, now owned by the list.
  T* Add(std::unique_ptr<T> Item) {
    FItems.push_back(std::move(Item));
    return FItems.back().get();
  }
  T* Insert(int Index, std::unique_ptr<T> Item) {
    FItems.insert(FItems.begin() + Index, std::move(Item));
    return FItems[static_cast<size_t>(Index)].get();
  }
  // -1 when the item is not in the list.
  int IndexOf(const T* Item) const {
    for (size_t i = 0; i < FItems.size(); ++i)
      if (FItems[i].get() == Item) return static_cast<int>(i);
    return -1;
  }
  // Frees the item; returns its former index, -1 when it was not in the list.
  int Remove(const T* Item) {
    const int i = IndexOf(Item);
    if (i >= 0) Delete(i);
    return i;
  }
  void Delete(int Index) { FItems.erase(FItems.begin() + Index); }
  // Takes the item out of the list without freeing it.
  std::unique_ptr<T> Extract(const T* Item) {
    const int i = IndexOf(Item);
    if (i < 0) return nullptr;
    std::unique_ptr<T> p = std::move(FItems[static_cast<size_t>(i)]);
    FItems.erase(FItems.begin() + i);
    return p;
  }
  void Exchange(int A, int B) { std::swap(FItems.at(static_cast<size_t>(A)), FItems.at(static_cast<size_t>(B))); }
  void Move(int From, int To) {
    std::unique_ptr<T> p = std::move(FItems.at(static_cast<size_t>(From)));
    FItems.erase(FItems.begin() + From);
    FItems.insert(FItems.begin() + To, std::move(p));
  }
  void Clear() { FItems.clear(); }

  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

 private:
  std::vector<std::unique_ptr<T>> FItems;
};
